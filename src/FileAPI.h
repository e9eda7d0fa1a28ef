// SPDX-License-Identifier: Apache-2.0
#pragma once
// One output (or input) file at a time, through C runtime streams.

#include <cstdint>
#include <cstdio>
#include <string>

extern FILE* fptr;  // the open file, or none

int FileAPI_CreateFile(const char* fileName, int isBinary);  // "wb" / "w"
// Creates a new binary file of a unique name in the folder of `beside`,
// exclusively and never through a link; its name in `path`. Prints nothing:
// the caller says what the file was for.
int FileAPI_CreateUniqueFile(const char* beside, std::string& path);
int FileAPI_OpenFile_ToWrite(const char* fileName, int isBinary);  // "ab" / "a"
int FileAPI_OpenFile_ToRead(const char* fileName, int isBinary);   // "rb" / "r"
int FileAPI_writeToFile(const char* stringToWrite);
int FileAPI_writeToFileBinary(const uint8_t* dataToWrite, uint32_t dataLength);
// 0 also when anything written to the file was lost (write error, full disk).
int FileAPI_CloseFile();
