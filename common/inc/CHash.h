#pragma once
// Abstract message digest. The order of the virtual operations is part of the interface.

class CHash {
public:
    virtual ~CHash() = default;
    virtual void Init() = 0;
    // Null data and lengths of 0 or less are ignored.
    virtual void Update(const unsigned char* data, int length) = 0;
    // Writes getDigestBits() / 8 bytes and makes the object ready for a new message.
    virtual void Final(unsigned char* digest) = 0;
    // Init, Update and Final in one call.
    virtual void Digest(unsigned char* digest, const unsigned char* data, int length) = 0;
    virtual int getDigestBits() = 0;

protected:
    CHash() = default;
    CHash(const CHash&) = default;
    CHash& operator=(const CHash&) = default;
};
