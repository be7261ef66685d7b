// The libFuzzer entry of one target; LMR_FUZZ_ENTRY names its body.
#include "tests/fuzz/targets/targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LmrFuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return LmrFuzz::LMR_FUZZ_ENTRY(data, size);
}
