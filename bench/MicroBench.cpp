// Micro benchmarks of the request path's hot spots: framing and decoding the
// bytes of a request, reading the XML of an IssueCard request, reading its
// values, parsing a date-time, and the answer's bytes.

#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/XmlReader.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <string>

namespace {

// Shared input of the benchmarks that need an IssueCard request. The values are fixed, so the
// bytes built from them stay comparable from one run to the next.
TIssueCardRequest SampleIssueCard() {
    TIssueCardRequest r;
    r.RegisterId = "R1001";
    r.RoomBuildingCode = "01";
    r.RoomFloorCode = "02";
    r.RoomNo = "0203";
    r.GuestName = GBK("张三丰");
    r.CheckIn = EncodeDateTime(2024, 5, 20, 14, 30, 0);
    r.CheckOut = EncodeDateTime(2024, 5, 21, 12, 0, 0);
    r.IsCopy = false;
    return r;
}

// The request's bytes as they arrive, 0x00 included; fed in one piece or in
// chunks of `chunk` bytes.
void FrameAndDecode(benchmark::State& state, const std::string& wire) {
    // Comes from the Arg of the registration and must be at least 1: with 0, `at` would not
    // advance in the feeding loop.
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // A new framer for each pass, as it gathers the bytes of one request across calls to Feed;
        // its construction is part of the measured time.
        RequestFramer framer;
        for (std::size_t at = 0; at < wire.size(); at += chunk) {
            // The last piece is cut to what is left: 150 bytes in chunks of 64 go in as 64, 64 and
            // 22.
            if (framer.Feed(wire.data() + at, std::min(chunk, wire.size() - at)) !=
                RequestFramer::Result::NeedMore) {
                break;
            }
        }
        std::string text = DecodeWireText(framer.Request());
        benchmark::DoNotOptimize(text);
    }
    // Counts the whole message once per pass whatever the chunk size, so the throughput of the
    // different Args can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(wire.size()));
}

void BM_FrameDecodeReadCard(benchmark::State& state) {
    FrameAndDecode(state, RequestToWire(BuildRequest("ReadCard")));
}
// Arg(1) calls Feed once per byte and so shows the cost per call; 4096 takes a request up to that
// length in one call.
BENCHMARK(BM_FrameDecodeReadCard)->Arg(4096)->Arg(1);

void BM_FrameDecodeIssueCard(benchmark::State& state) {
    FrameAndDecode(state, RequestToWire(BuildIssueCardRequest(SampleIssueCard())));
}
BENCHMARK(BM_FrameDecodeIssueCard)->Arg(4096)->Arg(64);

void BM_XmlLoadIssueCard(benchmark::State& state) {
    // Built before the loop, so that only the parsing and the release of the document are timed.
    const std::string text = BuildIssueCardRequest(SampleIssueCard());
    for (auto _ : state) {
        XmlDocument document = XmlDocument::Load(text);
        benchmark::DoNotOptimize(document.Root().ChildCount());
    }
}
BENCHMARK(BM_XmlLoadIssueCard);

void BM_XmlLoadReadCard(benchmark::State& state) {
    const std::string text = BuildRequest("ReadCard");
    for (auto _ : state) {
        XmlDocument document = XmlDocument::Load(text);
        // Unlike the IssueCard case, this also times finding the request type in the loaded tree.
        benchmark::DoNotOptimize(ReadRequestType(document.Root()));
    }
}
BENCHMARK(BM_XmlLoadReadCard);

void BM_ReadIssueCardRequest(benchmark::State& state) {
    // Parsed once, outside the timing; each pass reads the values from the same tree.
    const XmlDocument document = XmlDocument::Load(BuildIssueCardRequest(SampleIssueCard()));
    for (auto _ : state) {
        TIssueCardRequest request = ReadIssueCardRequest(document.Root());
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_ReadIssueCardRequest);

void BM_StrToDateTime(benchmark::State& state) {
    const std::string text = "2008-05-20 14:30:00";
    for (auto _ : state) {
        benchmark::DoNotOptimize(StrToDateTime(text));
    }
}
BENCHMARK(BM_StrToDateTime);

void BM_StrToDateTimeShortYear(benchmark::State& state) {
    const std::string text = "08-5-20 2:30:00 PM";
    for (auto _ : state) {
        TDateTime value = 0;
        // Both the result flag and the parsed value are consumed, so the optimizer cannot drop the
        // work behind either.
        benchmark::DoNotOptimize(TryStrToDateTime(text, value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_StrToDateTimeShortYear);

void BM_ResponseToWire(benchmark::State& state) {
    TResponse response;
    response.ResultCode = "200";
    response.ResultMessage = GBK("发卡成功");
    response.CardNo = 773344556;
    for (auto _ : state) {
        std::string bytes = ResponseToWire(response);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ResponseToWire);

void BM_LogTimeStamp(benchmark::State& state) {
    for (auto _ : state) {
        // Reads the clock and formats anew on each pass; "nn" stands for the minutes, as "mm" is
        // the month.
        std::string stamp = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now());
        benchmark::DoNotOptimize(stamp);
    }
}
BENCHMARK(BM_LogTimeStamp);

} // namespace

BENCHMARK_MAIN();
