// The shared 16-bit text block behind the far-text services.
#include "thunklib/far_text.h"

#include "platform/mem16.h"

FarTextBlock SIFarTextBlock;

uint32_t SIMakeFarText(const char* text) {
    FarTextBlock& b = SIFarTextBlock;
    if (b.far == 0) {
        b.far = mem16_alloc_lock(kMem16ZeroInit, kFarTextBlockSize, &b.handle);
        if (b.far == 0) return 0;
    }
    // A block whose conversion gave no address would hand out a stale text: try again, and
    // give no pointer while it fails.
    if (b.flat == nullptr) b.flat = static_cast<char*>(mem16_to_flat(b.far, kFarTextLimit, true));
    if (b.flat == nullptr) return 0;
    uint32_t i = 0;
    if (text != nullptr)
        for (; i < kFarTextLimit && text[i] != '\0'; ++i) b.flat[i] = text[i];
    for (; i < kFarTextLimit; ++i) b.flat[i] = '\0';
    return b.far;
}
