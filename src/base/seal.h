/*
 * Seals of the server's replies.
 *
 * What callers see: kiv_seal_code gives the 64-bit code that vouches for
 * one reply: the reply's bytes, the thread that asked and the number of its
 * request, under the asking process's 128-bit key. The key lies in the
 * asking process's private memory (its proof table, base/shared.h), where
 * the server reads it along with the request's proof; a process that
 * cannot read that memory cannot make a code that fits another reply, even
 * after it has seen any number of sealed replies, and every code is checked
 * once only.
 *
 * How it works: SipHash-2-4, a keyed function made for short messages,
 * over (thread, number, length) and then the bytes. Header only, so that
 * the test programs' stand-in server seals as the real one does.
 *
 * Locking: none; pure arithmetic.
 */
#pragma once
#include <cstdint>
#include <cstring>

namespace kiv_seal_detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct state {
    uint64_t v0, v1, v2, v3;
    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void word(uint64_t m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

} // namespace kiv_seal_detail

/* The seal of `length` bytes at data answering request `seq` of thread
 * `tid`, under `key`. */
inline uint64_t kiv_seal_code(const uint32_t key[4], uint32_t tid, uint32_t seq, const void *data, uint32_t length)
{
    using kiv_seal_detail::state;
    const uint64_t k0 = (uint64_t)key[1] << 32 | key[0], k1 = (uint64_t)key[3] << 32 | key[2];
    state s = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    s.word((uint64_t)seq << 32 | tid);
    s.word(length);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t left = length;
    for (; left >= 8; left -= 8, p += 8) {
        uint64_t m;
        std::memcpy(&m, p, 8);
        s.word(m);
    }
    uint64_t last = (uint64_t)(length & 0xff) << 56;
    for (uint32_t i = 0; i < left; i++)
        last |= (uint64_t)p[i] << (8 * i);
    s.word(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
