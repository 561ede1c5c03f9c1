// The one error set of the library. Codes are internal; the names are what a
// host sees in error texts, so they are spelled exactly as listed here.
#pragma once

#include <cstdint>
#include <string_view>

namespace pm {

enum class Error : uint16_t {
  Ok = 0,
  NoImages = 1,
  BufferTooSmall = 2,
  NoSpaceLeft = 3,
  WriteFailed = 4,
  ReadFailed = 5,
  OutOfMemory = 8,
  Overflow = 9,
  DeviceLost = 10,
  DispatchTooLarge = 11,
  PipelineFailed = 12,
  ShaderConstant = 13,
  NoDevice = 27,
  FileNotFound = 49,
  InvalidCharacter = 115,
  InvalidEnumTag = 131,
  FftTooLong = 147,
  NotFactorizable = 148,
  GridMismatch = 149,
  MapTooSmall = 150,
  BadControlPoints = 151,
  BadSide = 152,
  DetectFirst = 153,
  PosGiftRotationChangedSinceDetect = 154,
  PosGiftStructureChangedSinceDetect = 155,
  SweepNeedsMomentScore = 156,
  NoImage = 157,
  BadImage = 158,
  UnexpectedToken = 159,
  InvalidNumber = 160,
  DuplicateField = 161,
  SyntaxError = 165,
  UnexpectedEndOfInput = 166,
  ExpectedObject = 169,
  UnknownSetting = 170,
  InvalidUtf8 = 172,
  MissingSymbol = 173,
  NoInstance = 174,
  NoAdapter = 175,
  // Codes of our own, for inputs the library refuses instead of mishandling.
  // Keep them above 200 so the numbers above stay as they are.
  InvalidArgument = 200,  // a NULL pointer, a zero count or a value out of range
  DeviceLimit = 201,      // a request exceeds what the device can hold or dispatch
  GpuError = 202,         // WebGPU rejected work recorded since the last sync
  NoOverlap = 203,        // a pose leaves no part of the moving image on the canvas
  BadStructure = 204,     // n_sigma, n_angle, n_r describe a descriptor that cannot be built
};

// The name of a code ("NoImages"); "Unknown" for a value outside the set.
std::string_view errorName(Error error);

}  // namespace pm
