#include "platform/Platform.h"

namespace tessaril {

namespace {
Platform* gInstalled = nullptr;
}

Platform& platform() { return gInstalled != nullptr ? *gInstalled : nativePlatform(); }

void installPlatform(Platform* replacement) { gInstalled = replacement; }

}  // namespace tessaril
