#include "platform/Platform.h"

namespace tessaril {

namespace {
Platform* gInstalled = nullptr;
}

Platform& platform() {
    return gInstalled != nullptr ? *gInstalled : nativePlatform();
}

void installPlatform(Platform* replacement) {
    gInstalled = replacement;
}

int comNumberFromDigits(const std::string& digits) {
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const int number = std::stoi(digits);
    return isComNumber(number) ? number : 0;
}

}  // namespace tessaril
