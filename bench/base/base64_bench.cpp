// Base-64 of the base library against OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock over the same 1 MiB of random bytes; the library should
// stay at or above 0.5x of OpenSSL in both directions.

#include "random/random.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// Measures encoding and decoding for two implementations fed from one shared input. The random
// bytes and their encoded text are each built on first use and then reused; the decode loops read
// what the library's encoder produced. Output buffers are allocated before timing starts, and
// speeds are given in raw bytes, so encode and decode figures can be compared directly.
const size_t kBytes = 1 << 20;

const std::vector<uint8> &Source() {
    static std::vector<uint8> bytes = [] {
        std::vector<uint8> b(kBytes);
        // The fixed seed keeps the input the same from one run to the next.
        RandomFastState *rs = Random_FastCreate(7);
        for (auto &c : b)
            c = uint8(Random_FastNext(rs));
        free(rs);
        return b;
    }();
    return bytes;
}

// No length is kept with the text, so the decode benchmarks find it with strlen and rely on a
// terminating zero.
const std::vector<char> &Text() {
    static std::vector<char> text = [] {
        std::vector<char> t(Base64_EncodedLength(kBytes));
        Base64_Encode(Source().data(), kBytes, t.data(), t.size(), nullptr);
        return t;
    }();
    return text;
}

void BM_Base64Encode(benchmark::State &state) {
    std::vector<char> out(Base64_EncodedLength(kBytes));
    for (auto _ : state) {
        size_t len;
        Base64_Encode(Source().data(), kBytes, out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_OpenSSLEncodeBlock(benchmark::State &state) {
    // 1,048,576 bytes make 349,525 groups of three and one byte over, so 349,526 * 4 = 1,398,104
    // characters; EVP_EncodeBlock writes a zero after them.
    std::vector<unsigned char> out(Base64_EncodedLength(kBytes));
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), Source().data(), int(kBytes));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Base64Decode(benchmark::State &state) {
    std::vector<uint8> out(kBytes + 3);
    const std::vector<char> &text = Text();
    size_t textLen = strlen(text.data());
    for (auto _ : state) {
        size_t len;
        Base64_DecodeCounted(text.data(), textLen, out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_OpenSSLDecodeBlock(benchmark::State &state) {
    // EVP_DecodeBlock counts the two padding characters as zero bytes and writes 349,526 * 3 =
    // 1,048,578 bytes, two more than the source, hence the spare room.
    std::vector<unsigned char> out(kBytes + 3);
    const std::vector<char> &text = Text();
    int textLen = int(strlen(text.data()));
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), textLen);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_OpenSSLEncodeBlock);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_OpenSSLDecodeBlock);
BENCHMARK_MAIN();
