// Time per DES block: the stand-in against OpenSSL (through the tree's DES
// reference) on the same machine, at three levels:
//   Block        - a block under a key expanded beforehand;
//   KeyAndBlock  - key expansion plus one block, the work of one service call;
//   HexService   - the exported DESencrypt on hex text (stand-in only).
// Each iteration feeds its result into the next, so the figures are latency
// of a dependent chain, as in a CBC-MAC.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "ciphon.h"
#include "des.h"
#include "des_reference.h"

namespace {

constexpr std::uint64_t kKey = 0x133457799BBCDFF1;
constexpr std::uint64_t kBlock = 0x0123456789ABCDEF;

des_reference::Block to_bytes(std::uint64_t v) {
    des_reference::Block out;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}

void BM_StandIn_Block(benchmark::State& state) {
    auto schedule = ciphon::make_key_schedule(kKey);
    std::uint64_t block = kBlock;
    for (auto _ : state) {
        block = ciphon::encrypt_block(block, schedule);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_StandIn_Block);

void BM_OpenSSL_Block(benchmark::State& state) {
    const des_reference::DesKey key(to_bytes(kKey));
    auto block = to_bytes(kBlock);
    for (auto _ : state) {
        block = key.encrypt(block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_OpenSSL_Block);

void BM_StandIn_KeyAndBlock(benchmark::State& state) {
    std::uint64_t key = kKey;
    std::uint64_t block = kBlock;
    for (auto _ : state) {
        auto schedule = ciphon::make_key_schedule(key);
        block = ciphon::encrypt_block(block, schedule);
        key ^= block;  // a new key each time, as in a chain of service calls
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_StandIn_KeyAndBlock);

void BM_OpenSSL_KeyAndBlock(benchmark::State& state) {
    auto key = to_bytes(kKey);
    auto block = to_bytes(kBlock);
    for (auto _ : state) {
        block = des_reference::des_encrypt(block, key);
        for (int i = 0; i < 8; ++i) key[i] ^= block[i];
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_OpenSSL_KeyAndBlock);

void BM_StandIn_HexService(benchmark::State& state) {
    char block[17] = "0123456789ABCDEF";
    char key[17] = "133457799BBCDFF1";
    char out[17];
    for (auto _ : state) {
        DESencrypt(block, out, key);
        std::memcpy(key, block, 16);
        std::memcpy(block, out, 16);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_StandIn_HexService);

}  // namespace
