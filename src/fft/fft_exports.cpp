// The FFT exports: transforms of caller data, the process-wide tuning and the
// benchmark of the FFT routes.
#include <cstring>
#include <vector>

#include "core/exports.h"
#include "core/platform.h"
#include "fft/fft2.h"
#include "fft/tuning.h"

namespace pm {
namespace {

// Owners that release their GPU objects on every path out of an export.
struct ScopedFftPlan {
  Gpu& gpu;
  FftPlan plan;
  ~ScopedFftPlan() { releaseFftPlan(plan, gpu); }
};

struct ScopedBfft2Plan {
  Gpu& gpu;
  Bfft2Plan plan;
  ~ScopedBfft2Plan() { releaseBfft2Plan(plan, gpu); }
};

struct ScopedFft4Plan {
  Gpu& gpu;
  Fft4Plan plan;
  ~ScopedFft4Plan() { releaseFft4Plan(plan, gpu); }
};

struct ScopedBuffer {
  Gpu& gpu;
  BufferHandle buffer;
  ~ScopedBuffer() { gpu.release(buffer); }
};

// The routes pm_bench_fft2 measures, by mode.
enum BenchMode : uint32_t {
  kBenchPlanned = 0,        // the plan the library would use
  kBenchFourStep = 1,       // the four-step route forced on both axes
  kBenchOnePass = 2,        // one-pass rows and columns
  kBenchOnePassRows = 3,    // one-pass rows only
  kBenchOnePassColumns = 4, // one-pass columns only
  kBenchMixed = 5,          // one-pass rows, four-step columns
  kBenchFourStepColumns = 6 // four-step columns only (and every mode above)
};

// Everything one repetition of the benchmark records, owned by the export's frame.
struct BenchRound {
  uint32_t mode;
  const FftPlan& main;
  const Bfft2Plan& onePass;
  const Fft4Plan& columns;
  const BufferHandle& data;
  uint32_t batch;
};

Error recordFourStepColumns(const BenchRound& round, Gpu& gpu, uint32_t direction) {
  for (uint32_t grid = 0; grid < round.batch; ++grid) {
    Error error = recordFft4Columns(round.columns, gpu, round.data, gpu.fftScratch, direction,
                                    grid);
    if (error != Error::Ok) return error;
  }
  return Error::Ok;
}

// One forward and one inverse transform along the mode's route.
Error recordBenchRound(const BenchRound& round, Gpu& gpu) {
  const auto onePass = [&](uint32_t direction, uint32_t axis) {
    return dispatchBfft2Pass(round.onePass, gpu, round.data, direction, round.batch, axis);
  };
  for (uint32_t direction : {kForward, kInverse}) {
    Error error = Error::Ok;
    switch (round.mode) {
      case kBenchPlanned:
      case kBenchFourStep:
        error = runFft2(round.main, gpu, round.data, direction, round.batch);
        break;
      case kBenchOnePass:
        error = onePass(direction, kRows);
        if (error == Error::Ok) error = onePass(direction, kColumns);
        break;
      case kBenchOnePassRows:
        error = onePass(direction, kRows);
        break;
      case kBenchOnePassColumns:
        error = onePass(direction, kColumns);
        break;
      case kBenchMixed:
        error = onePass(direction, kRows);
        if (error == Error::Ok) error = recordFourStepColumns(round, gpu, direction);
        break;
      default:
        error = recordFourStepColumns(round, gpu, direction);
        break;
    }
    if (error != Error::Ok) return error;
  }
  return Error::Ok;
}

double counterMilliseconds() {
  return static_cast<double>(platform::counterTicks()) * 1000.0 /
         static_cast<double>(platform::counterFrequency());
}

}  // namespace
}  // namespace pm

using namespace pm;

extern "C" {

PM_API int32_t pm_fft2(PmAligner* handle, float* data, uint32_t n, uint32_t batch,
                       int32_t inverse, int32_t force) {
  return runExport(handle, "fft2", [&](Aligner& aligner) -> Error {
    if (!data || n == 0 || batch == 0) return Error::InvalidArgument;
    Gpu& gpu = aligner.gpu;
    FftTransfers& transfers = aligner.maps.transfers;
    const FftPlan* plan = nullptr;
    if (Error error = transferPlan(transfers, gpu, n, force != 0, plan); error != Error::Ok) {
      return error;
    }
    uint64_t bytes = 0;
    if (Error error = fftBatchBytes(gpu, n, batch, bytes); error != Error::Ok) return error;
    if (Error error = transferBuffers(transfers, gpu, bytes); error != Error::Ok) return error;
    gpu.upload(transfers.input.slot, data, bytes);
    if (Error error = runFft2(*plan, gpu, transfers.data, inverse ? kInverse : kForward, batch,
                              &transfers.input);
        error != Error::Ok) {
      return error;
    }
    // Written straight into the caller's array, and only by a sync that succeeds.
    gpu.readBack(transfers.data.slot, 0, data, bytes, Delivery::OnSuccess);
    return gpu.sync();
  });
}

PM_API void pm_fft_tune(uint32_t rows, uint32_t columns) {
  setFftLinesPerGroupLimit(rows, columns);
}

PM_API void pm_fft_tune_wg(uint32_t rows, uint32_t columns, int32_t merge) {
  setFftWorkgroupSize(rows, columns, merge != 0);
}

PM_API int32_t pm_bench_fft2(PmAligner* handle, uint32_t n, uint32_t batch, uint32_t reps,
                             uint32_t mode, double* milliseconds) {
  return runExport(handle, "bench_fft2", [&](Aligner& aligner) -> Error {
    if (!milliseconds || n == 0 || batch == 0) return Error::InvalidArgument;
    Gpu& gpu = aligner.gpu;
    // Declared in the reverse of the release order: columns, data, main, one-pass.
    ScopedBfft2Plan onePass{gpu, {}};
    ScopedFftPlan main{gpu, {}};
    ScopedBuffer data{gpu, {}};
    ScopedFft4Plan columns{gpu, {}};

    if (mode >= kBenchOnePass) {
      if (Error error = planBfft2(gpu, n, n, onePass.plan); error != Error::Ok) return error;
    }
    if (Error error = planFft2(gpu, n, main.plan, mode == kBenchFourStep); error != Error::Ok) {
      return error;
    }
    uint64_t bytes = 0;
    if (Error error = fftBatchBytes(gpu, n, batch, bytes); error != Error::Ok) return error;
    data.buffer = gpu.createBuffer(bytes);
    if (data.buffer.slot == 0) return Error::OutOfMemory;
    gpu.clearBuffer(data.buffer);
    if (mode >= kBenchMixed) {
      if (Error error = planFft4(gpu, n, false, columns.plan); error != Error::Ok) return error;
      if (Error error = ensureFftScratch(gpu, bytes); error != Error::Ok) return error;
    }

    const BenchRound round{mode, main.plan, onePass.plan, columns.plan, data.buffer, batch};
    uint32_t marker = 0;
    if (Error error = recordBenchRound(round, gpu); error != Error::Ok) return error;
    gpu.readBack(data.buffer.slot, 0, &marker, sizeof marker);
    if (Error error = gpu.sync(); error != Error::Ok) return error;

    const double start = counterMilliseconds();
    for (uint32_t rep = 0; rep < reps; ++rep) {
      if (Error error = recordBenchRound(round, gpu); error != Error::Ok) return error;
    }
    gpu.readBack(data.buffer.slot, 0, &marker, sizeof marker);
    if (Error error = gpu.sync(); error != Error::Ok) return error;
    *milliseconds = counterMilliseconds() - start;
    return Error::Ok;
  });
}

}  // extern "C"
