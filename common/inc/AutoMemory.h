#pragma once

#include "UObject.h"

#include <cstdint>

// Owns one heap block, zero-filled unless asked otherwise.
class AutoMemory : public UObject {
public:
    AutoMemory() = default;
    explicit AutoMemory(int size);  // raises on allocation failure
    ~AutoMemory() override;
    AutoMemory(const AutoMemory&) = delete;
    AutoMemory& operator=(const AutoMemory&) = delete;
    AutoMemory(AutoMemory&& other) noexcept;
    AutoMemory& operator=(AutoMemory&& other) noexcept;

    // Frees the block and allocates size bytes; 0 or less leaves it empty. Raises on failure.
    void malloc(int size, bool zeroFill = true);
    void free() noexcept;

    std::uint8_t* get() const noexcept { return m_data; }
    int size() const noexcept { return m_size; }

private:
    std::uint8_t* m_data = nullptr;
    int m_size = 0;
};
