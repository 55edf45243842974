#pragma once
// A tunnel layer. Every channel sits on another one, its transport, and passes bytes, properties,
// statistics and errors down to it.
//
// Results are integers: 0 or more for success (byte counts for reads and writes), -1 for a missing
// transport or a closed channel, 3 for an unsupported control code.
//
// Threads. Close (and cancelling the stack's cancellation) may come from any thread at any time,
// also while Open, Read, Write or IOControl run on another thread; it ends a waiting Open promptly
// and never frees memory that a running call still uses. Everything else of one stack (Open,
// Read, Write, IOControl, isAvailable, properties, setTransport, setEventHandler, setCancellation)
// is driven by one thread at a time: callers serialise those calls themselves.
//
// Cancellation. All channels of a stack share one platform::Cancellation per connect attempt; a
// channel built over another adopts its transport's, a transport set under a built stack
// (setTransport) takes the stack's, and setCancellation hands a new one down the whole stack. Close cancels it before anything else, so every wait below (name resolution, TCP
// connect, TLS handshake, tunnel reply, PPP set-up) ends at once. Open never resets it: a cancel
// that comes before Open makes Open fail promptly. To open a stack again after Close, start a new
// attempt first: setCancellation(std::make_shared<platform::Cancellation>()) on the top channel.

#include "UChannelFace.h"
#include "UObject.h"
#include "UPropertyList.h"
#include "UXBuf.h"
#include "platform/Cancellation.h"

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

    // The cancellation of the current connect attempt; set on a channel, it goes to every channel
    // below it (and to the socket). Never null.
    virtual void setCancellation(platform::CancellationPtr cancellation) = 0;
    virtual platform::CancellationPtr getCancellation() = 0;

    // Not a slot of the interface: the face of this channel or, when it passes bytes on unchanged,
    // of the channels below it (each such layer is appended to path); null when there is none.
    // The pointer is the face's own type, selected by face.
    virtual void* findFace(UChannelFace face, UChannelFacePath& path) = 0;
};
