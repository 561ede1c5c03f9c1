/*
 * Maps each Error code to the spelling of its enumerator, which is the name hosts read in error
 * texts, so the enum and this switch must list the same codes.
 */
#include "core/errors.h"

namespace pm {

std::string_view errorName(Error error) {
  switch (error) {
// The macro stringises the enumerator, so a returned name can never differ from its spelling in
// the enum; a code left out of this list falls through to "Unknown".
#define PM_ERROR_NAME(name) \
  case Error::name:         \
    return #name;
    PM_ERROR_NAME(Ok)
    PM_ERROR_NAME(NoImages)
    PM_ERROR_NAME(BufferTooSmall)
    PM_ERROR_NAME(NoSpaceLeft)
    PM_ERROR_NAME(WriteFailed)
    PM_ERROR_NAME(ReadFailed)
    PM_ERROR_NAME(OutOfMemory)
    PM_ERROR_NAME(Overflow)
    PM_ERROR_NAME(DeviceLost)
    PM_ERROR_NAME(DispatchTooLarge)
    PM_ERROR_NAME(PipelineFailed)
    PM_ERROR_NAME(ShaderConstant)
    PM_ERROR_NAME(NoDevice)
    PM_ERROR_NAME(FileNotFound)
    PM_ERROR_NAME(InvalidCharacter)
    PM_ERROR_NAME(InvalidEnumTag)
    PM_ERROR_NAME(FftTooLong)
    PM_ERROR_NAME(NotFactorizable)
    PM_ERROR_NAME(GridMismatch)
    PM_ERROR_NAME(MapTooSmall)
    PM_ERROR_NAME(BadControlPoints)
    PM_ERROR_NAME(BadSide)
    PM_ERROR_NAME(DetectFirst)
    PM_ERROR_NAME(PosGiftRotationChangedSinceDetect)
    PM_ERROR_NAME(PosGiftStructureChangedSinceDetect)
    PM_ERROR_NAME(SweepNeedsMomentScore)
    PM_ERROR_NAME(NoImage)
    PM_ERROR_NAME(BadImage)
    PM_ERROR_NAME(UnexpectedToken)
    PM_ERROR_NAME(InvalidNumber)
    PM_ERROR_NAME(DuplicateField)
    PM_ERROR_NAME(SyntaxError)
    PM_ERROR_NAME(UnexpectedEndOfInput)
    PM_ERROR_NAME(ExpectedObject)
    PM_ERROR_NAME(UnknownSetting)
    PM_ERROR_NAME(InvalidUtf8)
    PM_ERROR_NAME(MissingSymbol)
    PM_ERROR_NAME(NoInstance)
    PM_ERROR_NAME(NoAdapter)
    PM_ERROR_NAME(InvalidArgument)
    PM_ERROR_NAME(DeviceLimit)
    PM_ERROR_NAME(GpuError)
    PM_ERROR_NAME(NoOverlap)
    PM_ERROR_NAME(BadStructure)
#undef PM_ERROR_NAME
  }
  // Reached only for a number cast to Error that no enumerator carries, for example Error(6),
  // since the switch has no default.
  return "Unknown";
}

}  // namespace pm
