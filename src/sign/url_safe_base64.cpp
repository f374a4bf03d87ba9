#include "sign/url_safe_base64.h"

#include "tarlo/sign/jwt.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARLO_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace tarlo {

namespace detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes whole groups of three bytes, `size / 3` of them, four characters each.
void encodeGroups(char* text, const std::uint8_t* in, std::size_t size) {
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        std::uint32_t group =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        text[0] = kAlphabet[group >> 18];
        text[1] = kAlphabet[(group >> 12) & 63];
        text[2] = kAlphabet[(group >> 6) & 63];
        text[3] = kAlphabet[group & 63];
        text += 4;
    }
}

#if defined(TARLO_BASE64_AVX2)

// 24 bytes at a time into 32 characters with AVX2 (the multiply-shift split of W. Muła and
// D. Lemire). Each 128-bit half of a register takes 12 bytes, read with a 16-byte load, so a
// block needs 28 readable bytes. Returns how many bytes it encoded (a multiple of 24); the
// caller encodes the rest.
__attribute__((target("avx2"))) std::size_t encodeBlocksAVX2(char* text, const std::uint8_t* in,
                                                             std::size_t size) {
    // Per 32-bit lane, the three bytes a b c of a group as b a c b: the four 6-bit values then
    // sit at bit 10, 4, 6 and 0 of the two 16-bit halves.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // What is added to a 6-bit value to give its character, chosen by the value's range:
    // 0..25 'A', 26..51 'a', 52..61 '0', 62 '-', 63 '_'.
    const __m256i offsets =
        _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0, 65, 71, -4,
                         -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0);
    std::size_t done = 0;
    for (; size - done >= 28; done += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        __m256i bytes = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
        const __m256i first = _mm256_mulhi_epu16(
            _mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i second = _mm256_mullo_epi16(
            _mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(first, second);
        // Range index: 0 for 0..25, 1 for 26..51, 2..13 for 52..63.
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m256i characters = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(text + done / 3 * 4), characters);
    }
    return done;
}

bool haveAVX2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

}  // namespace

// Written in one pass with the URL-safe alphabet: the platform's base64 gives the standard
// alphabet and padding, whose conversion afterwards cost as much again as the encoding. Long
// inputs go through the AVX2 encoder where the processor has it.
void appendURLSafeBase64(std::string& out, platform::ByteView bytes) {
    const std::size_t size = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + (size / 3) * 4 + (size % 3 == 0 ? 0 : size % 3 + 1));
    char* text = out.data() + start;
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
#if defined(TARLO_BASE64_AVX2)
    if (size >= 28 && haveAVX2()) {
        i = encodeBlocksAVX2(text, in, size);
    }
#endif
    encodeGroups(text + i / 3 * 4, in + i, size - i);
    text += size / 3 * 4;
    i = size / 3 * 3;
    if (std::size_t rest = size - i; rest > 0) {
        std::uint32_t group = std::uint32_t{in[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{in[i + 1]} << 8;
        }
        text[0] = kAlphabet[group >> 18];
        text[1] = kAlphabet[(group >> 12) & 63];
        if (rest == 2) {
            text[2] = kAlphabet[(group >> 6) & 63];
        }
    }
}

}  // namespace detail

std::string urlSafeBase64EncodedString(std::span<const std::uint8_t> bytes) {
    std::string text;
    detail::appendURLSafeBase64(text, bytes);
    return text;
}

}  // namespace tarlo
