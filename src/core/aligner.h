// The object behind every handle the host holds. It owns the device, the command
// recorder and every object and GPU buffer of every subsystem, so creating and
// destroying it is the whole life cycle of the library's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error_text.h"
#include "core/event_log.h"
#include "core/pose.h"
#include "core/settings.h"
#include "features/detect.h"
#include "features/pos/pos_gift.h"
#include "fft/maps_workspace.h"
#include "gpu/gpu.h"
#include "image/canvas.h"
#include "image/engine.h"
#include "image/images.h"
#include "score/features.h"
#include "score/moments_pass.h"
#include "score/ncc.h"
#include "score/score.h"
#include "search/sweep_context.h"

namespace pm {

struct GpuDevice;

struct Aligner {
  ErrorText<1024> lastError;
  // What the failing call found, appended to its error text in brackets (the
  // size that fits, for a request beyond the device); emptied by every export.
  ErrorText<256> errorDetail;
  GpuDevice* device = nullptr;
  Gpu gpu;

  SmiContext smi;
  MomentsPass moments;
  ScoreContext score;

  Settings settings;

  // The last detection's levels per side, in detection order; a side's keypoints
  // are contiguous from slot 0 of its keypoint buffer.
  std::vector<LevelRecord> levels[2];

  double pose[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

  // The image module host, both image records and both feature sets join here.
  Engine engine;
  ImageRecord images[2];
  SmiFeatureSet featureSets[2];

  // The POS-GIFT object, made on first use, and its last detection (valid while
  // posGiftDetected is set).
  std::unique_ptr<PosGift> posGift;
  PosGiftDetection posGiftDetection;
  bool posGiftDetected = false;

  EventLog events;

  // The search context, then the canvas and map work buffers.
  SweepContext sweep;  // the global search's buffers and FFT plans
  CanvasBuffers canvas;
  NccBuffers ncc;
  MapWorkspace maps;  // the dense maps' buffers, FFT plans and peak read-back
  BufferHandle tileHeat;  // both directions' tiles of pm_tile_heat

  FfdLattice lattice;
  uint32_t keypointCount[2] = {0, 0};
  // A precision rebuild is pending: `half` changed since the images were uploaded.
  bool halfChanged = false;
  // Written by pm_cancel, possibly from another thread while an export runs.
  std::atomic<uint8_t> cancel{0};
  bool posGiftMatched = false;
  bool matched = false;
};

// Forgets the aligner's last POS-GIFT detection (its keypoint counts stay).
inline void dropPosGiftDetection(Aligner& aligner) {
  aligner.posGiftDetection = PosGiftDetection{};
  aligner.posGiftDetected = false;
}

}  // namespace pm
