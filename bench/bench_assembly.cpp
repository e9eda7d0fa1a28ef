// SPDX-License-Identifier: Apache-2.0
// Assembly of the largest embedded image and its checksum, as the upload does
// them: a fresh working copy each time, since assembly consumes its text. The
// further benchmarks take that whole apart: the assembly alone, the checksum
// alone, and what merely reading the text and filling the area costs (the floor
// any assembly of that text stands on).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"

namespace {

int largestImage() {
    int largest = 0;
    for (int index = 1; index < AUTOGEN_FILES_COUNT; ++index) {
        if (AUTOGEN_FILES[index].fileDataLength > AUTOGEN_FILES[largest].fileDataLength) {
            largest = index;
        }
    }
    return largest;
}

void AssembleAndChecksumLargestImage(benchmark::State& state) {
    if (allocateSharedBuffers() == 0) {
        state.SkipWithError("no memory for the flat image");
        return;
    }
    const int index = largestImage();
    for (auto _ : state) {
        char* copy = newImageWorkingCopy(index);
        if (ValidateFwAndConcatenateData(copy) != 1) {
            state.SkipWithError("image does not assemble");
        }
        benchmark::DoNotOptimize(flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght));
        std::free(copy);
    }
    state.SetBytesProcessed(state.iterations() * AUTOGEN_FILES[index].fileDataLength);
    state.SetLabel(AUTOGEN_FILES[index].filePath);
    releaseSharedBuffers();
}
BENCHMARK(AssembleAndChecksumLargestImage)->Unit(benchmark::kMillisecond);

// The assembly only: the text is put back into one reused buffer outside the
// timed part.
void AssembleLargestImage(benchmark::State& state) {
    if (allocateSharedBuffers() == 0) {
        state.SkipWithError("no memory for the flat image");
        return;
    }
    const int index = largestImage();
    const autogen_files& entry = AUTOGEN_FILES[index];
    const auto textLength = static_cast<size_t>(entry.fileDataLength);
    std::vector<char> text(textLength + WORKING_COPY_PADDING, '\0');
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(text.data(), entry.fileData, textLength);
        state.ResumeTiming();
        if (ValidateFwAndConcatenateData(text.data()) != 1) {
            state.SkipWithError("image does not assemble");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * entry.fileDataLength);
    state.SetLabel(entry.filePath);
    releaseSharedBuffers();
}
BENCHMARK(AssembleLargestImage)->Unit(benchmark::kMillisecond);

// The checksum over the whole 4 MB area, the longest image there can be.
void ChecksumOfTheWholeArea(benchmark::State& state) {
    if (allocateSharedBuffers() == 0) {
        state.SkipWithError("no memory for the flat image");
        return;
    }
    for (size_t i = 0; i < static_cast<size_t>(CONCAT_BUFFER_SIZE); ++i) {
        gDataConcatenated[i] = static_cast<uint8_t>(i * 7U);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(flatImageCheckSum(gDataConcatenated, CONCAT_BUFFER_SIZE));
    }
    state.SetBytesProcessed(state.iterations() * CONCAT_BUFFER_SIZE);
    releaseSharedBuffers();
}
BENCHMARK(ChecksumOfTheWholeArea)->Unit(benchmark::kMillisecond);

// The floor under AssembleLargestImage: finding the text's end and filling the
// area with 0xFF, which every assembly does, with no record read.
void FloorReadTextAndFillArea(benchmark::State& state) {
    if (allocateSharedBuffers() == 0) {
        state.SkipWithError("no memory for the flat image");
        return;
    }
    const autogen_files& entry = AUTOGEN_FILES[largestImage()];
    std::vector<char> text(entry.fileData, entry.fileData + entry.fileDataLength);
    text.push_back('\0');
    for (auto _ : state) {
        std::memset(gDataConcatenated, 0xFF, static_cast<size_t>(CONCAT_BUFFER_SIZE));
        benchmark::DoNotOptimize(std::strlen(text.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * entry.fileDataLength);
    state.SetLabel(entry.filePath);
    releaseSharedBuffers();
}
BENCHMARK(FloorReadTextAndFillArea)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
