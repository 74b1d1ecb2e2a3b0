#pragma once
// The mbedTLS calls whose names or headers change between library versions are named here
// only; the rest of the service uses the helpers below.
//
// Secrets (PID plaintext, OTP, demographic data, device codes, derived keys) are wiped before
// their memory goes back to the allocator: Wipe for a buffer or an existing string, and the
// Secret* types for buffers that are built up and may reallocate on the way.
#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velm::security {

// Overwrites n bytes at p with zeros in a way the compiler does not drop.
inline void Wipe(void* p, std::size_t n) {
    if (p != nullptr && n > 0) mbedtls_platform_zeroize(p, n);
}

// Wipes the whole buffer of text (also the bytes past its length) and empties it.
inline void Wipe(std::string& text) {
    text.resize(text.capacity());
    Wipe(text.data(), text.size());
    text.clear();
}

template <class T>
void Wipe(std::vector<T>& v) {
    Wipe(v.data(), v.size() * sizeof(T));
    v.clear();
}

// Wipes a fixed buffer (a stack array, say) when the scope ends, on every way out of it.
class ScopedWipe {
public:
    ScopedWipe(void* p, std::size_t n) : p_(p), n_(n) {}
    ~ScopedWipe() { Wipe(p_, n_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* p_;
    std::size_t n_;
};

// An allocator that wipes every block it gives back, so that a buffer that grows leaves no
// copy of its old contents behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        Wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A string whose heap blocks are wiped when released; the destructor wipes the short-string
// buffer inside the object as well.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecretString(const Base& b) : Base(b) {}
    SecretString(Base&& b) : Base(std::move(b)) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&&) = default;
    ~SecretString() {
        resize(capacity());
        Wipe(data(), size());
    }
};

}  // namespace velm::security
