#pragma once
// A tunnel layer. Every channel sits on another one, its transport, and passes bytes, properties,
// statistics and errors down to it.
//
// Results are integers: 0 or more for success (byte counts for reads and writes), -1 for a missing
// transport or a closed channel, 3 for an unsupported control code.

#include "UChannelFace.h"
#include "UObject.h"
#include "UPropertyList.h"
#include "UXBuf.h"

#include <cstdint>

class IUEventHandler;

// Channel type codes returned by getType().
enum UChannelType : int {
    U_CHANNEL_SOCKET = 0,
    U_CHANNEL_SSL = 2,
    U_CHANNEL_HTTP = 3,
    U_CHANNEL_PROXY = 9,  // reserved: no channel of this system has it
    U_CHANNEL_FRAME_PACKETIZER = 13,
    U_CHANNEL_PACKET_MEMORY = 15,
    U_CHANNEL_ORV_FRAME_PACKETIZER = 18,
    U_CHANNEL_ORV_PPP_EMULATION = 19,
};

class IUChannel : public UObject {
public:
    virtual int getType() = 0;
    virtual int Open() = 0;
    virtual int Close() = 0;
    virtual int isOpen() = 0;
    virtual int Read(UAutoRefPtr<UXBuf>& buffer, int maxLength) = 0;
    virtual int Read(unsigned char* data, int length) = 0;
    virtual int Write(UAutoRefPtr<UXBuf>& buffer) = 0;
    virtual int Write(const unsigned char* data, int offset, int length) = 0;
    virtual int IOControl(int code, void* arg1, void* arg2, void* arg3) = 0;
    virtual int setTransparent(bool on) = 0;
    virtual int Shutdown(int how) = 0;
    virtual int isAvailable(int timeoutMs) = 0;
    virtual int isConnected() = 0;
    virtual int getLastError() = 0;
    virtual UString getLastErrorText() = 0;
    virtual int setProperties(UPropertyList& properties, int mode) = 0;
    virtual int setProperties(UPropertyList& properties) = 0;
    virtual int getProperties(UPropertyList& properties) = 0;
    virtual int getStatistics(std::uint64_t* received, std::uint64_t* sent) = 0;
    virtual int resetStatistics() = 0;
    virtual int passThrough21(void* a1, void* a2, void* a3) = 0;
    virtual void notify22() = 0;
    virtual int setEventHandler(IUEventHandler* handler) = 0;
    virtual int passThrough24(void* a1, void* a2, void* a3) = 0;
    virtual int passThrough25(void* a1, void* a2, void* a3) = 0;
    virtual int passThrough26(void* a1, void* a2, void* a3) = 0;
    virtual int passThrough27(void* a1, void* a2, void* a3) = 0;
    // Returns the transport's result, or without a transport the previous notify channel.
    virtual IUChannel* setNotifyChannel(IUChannel* channel) = 0;
    virtual IUChannel* getNotifyChannel() = 0;
    virtual void setTransport(IUChannel* transport) = 0;
    virtual IUChannel* getTransport() = 0;
    virtual int Terminate() = 0;
    virtual int passThrough33(void* a1, void* a2, void* a3) = 0;
    // Not a slot of the interface: the face of this channel or, when it passes bytes on unchanged,
    // of the channels below it (each such layer is appended to path); null when there is none.
    // The pointer is the face's own type, selected by face.
    virtual void* findFace(UChannelFace face, UChannelFacePath& path) = 0;
};
