// How long the envelope codec takes: reading an incoming envelope and writing
// the outgoing one (its data passed on as text), for the messages that the end-to-end scenarios
// send and for an order with nested members and numbers.
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench_wire.hpp"
#include "json/envelope.hpp"

namespace {

// dataSize counts only the JSON value of "data"; the envelope around it comes on top. For 256, the
// padding is 256 - 43 = 213 bytes and the whole message is 281 bytes.
std::string scenarioMessage(std::size_t dataSize) {
    return bench::MessageLayout::make("ORDER", dataSize).text(3, 123456);
}

// Twelve items built from the index alone, so every run gets the same bytes. Item 11, for example,
// has sku 1011, qty 1 + 11 % 3 = 3, price 360 and paid true.
std::string nestedOrder() {
    std::string items;
    for (int i = 0; i < 12; ++i) {
        if (i)
            items += ',';
        items += R"({"sku":)" + std::to_string(1000 + i) + R"(,"name":"item )" + std::to_string(i) +
                 R"(","qty":)" + std::to_string(1 + i % 3) + R"(,"price":)" +
                 std::to_string(250 + 10 * i) + R"(,"mods":["no ice","extra lemon"],"paid":)" +
                 (i % 2 ? "true" : "false") + R"(,"note":null})";
    }
    return R"({"event":"ORDER","data":{"table":4,"guests":3,"items":[)" + items +
           R"(],"total":4212,"tip":1.25}})";
}

// The index is the benchmark argument. label() switches on the same numbers, so a case added here
// needs one there and a wider DenseRange below.
std::string message(int which) {
    switch (which) {
        case 0:
            return scenarioMessage(256);
        case 1:
            return scenarioMessage(4096);
        default:
            return nestedOrder();
    }
}

const char* label(int which) {
    switch (which) {
        case 0:
            return "data 256 B";
        case 1:
            return "data 4 KiB";
        default:
            return "nested order";
    }
}

void Decode(benchmark::State& state) {
    // Built before the loop, so making the message is not timed.
    const std::string text = message(int(state.range(0)));
    for (auto _ : state) {
        const vesk::detail::Envelope envelope(text);
        // Keeps the compiler from dropping a parse whose result is otherwise unused.
        benchmark::DoNotOptimize(envelope.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.SetLabel(label(int(state.range(0))));
}

void Encode(benchmark::State& state) {
    const std::string text = message(int(state.range(0)));
    // Parsed once outside the loop, so that only the writing is timed.
    const vesk::detail::Envelope envelope(text);
    for (auto _ : state) {
        const vesk::detail::EnvelopeText outgoing(envelope.event(), envelope.data());
        // A new string each round, so its allocation is part of the measured time.
        std::string out;
        out.reserve(outgoing.size());
        outgoing.appendTo(out);
        benchmark::DoNotOptimize(out);
    }
    // Counts the incoming text's size, as Decode does, so the byte rates of all three benchmarks
    // share one base.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.SetLabel(label(int(state.range(0))));
}

// What the relay does per incoming event, before anything is queued.
void DecodeThenEncode(benchmark::State& state) {
    const std::string text = message(int(state.range(0)));
    for (auto _ : state) {
        // Parsed inside the loop here, unlike in Encode.
        const vesk::detail::Envelope envelope(text);
        const vesk::detail::EnvelopeText outgoing(envelope.event(), envelope.data());
        std::string out;
        out.reserve(outgoing.size());
        outgoing.appendTo(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.SetLabel(label(int(state.range(0))));
}

// DenseRange includes both ends: arguments 0, 1 and 2.
BENCHMARK(Decode)->DenseRange(0, 2);
BENCHMARK(Encode)->DenseRange(0, 2);
BENCHMARK(DecodeThenEncode)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
