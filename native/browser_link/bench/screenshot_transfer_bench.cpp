// A 1.5 MiB screenshot transfer written and read over a socketpair, beside
// the least work its format needs done with plain tools: the same bytes copied
// through a socketpair, one SHA-256 and one HMAC-SHA256 pass on each side
// (OpenSSL directly). The ratio of the two is the format's overhead; the goal
// is at most 1.3.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "native/browser_link/frame_io.h"
#include "native/browser_link/socket_io.h"
#include "native/browser_link/testing/contract_fixtures.h"

namespace zarim::browser_link {
namespace {

using namespace testing;  // NOLINT

constexpr std::size_t kImageBytes = 1'572'864;  // 1.5 MiB, the largest screenshot

void BM_ScreenshotTransfer(benchmark::State& state) {
  const auto image = sample_image(ScreenshotFormat::kPng, kImageBytes);
  const auto metadata = metadata_for(ScreenshotFormat::kPng, image);
  auto pair = make_socket_pair();
  auto runner = runner_session();
  auto app = application_session();
  const std::uint64_t deadline = kNow + kRunnerDeadlineMillis;
  const WallClock clock = fixed_clock();
  for (auto _ : state) {
    std::thread writer([&] {
      if (write_screenshot_transfer(runner, pair.runner.get(), metadata, image, kNow, deadline) !=
          BrowserErrorCode::kOk) {
        std::abort();
      }
    });
    ScreenshotTransfer transfer;
    if (read_screenshot_transfer(app, pair.application.get(), clock, transfer) != BrowserErrorCode::kOk) {
      std::abort();
    }
    writer.join();
    benchmark::DoNotOptimize(transfer.image().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_ScreenshotTransfer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void digest_and_mac(const std::uint8_t* key, const std::vector<std::uint8_t>& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(out);
  HMAC(EVP_sha256(), key, 32, bytes.data(), bytes.size(), out, &len);
  benchmark::DoNotOptimize(out);
}

void BM_PlainCopyDigestAndMac(benchmark::State& state) {
  const auto image = sample_image(ScreenshotFormat::kPng, kImageBytes);
  const auto session = application_session();
  auto pair = make_socket_pair();
  for (auto _ : state) {
    std::thread writer([&] {
      digest_and_mac(session.key.data(), image);
      if (!send_all(pair.runner.get(), image)) std::abort();
    });
    std::vector<std::uint8_t> received(image.size());
    if (recv_exact(pair.application.get(), received) != RecvOutcome::kOk) std::abort();
    digest_and_mac(session.key.data(), received);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_PlainCopyDigestAndMac)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zarim::browser_link

BENCHMARK_MAIN();
