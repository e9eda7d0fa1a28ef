#pragma once
// One output (or input) file at a time, through C runtime streams.

#include <cstdint>
#include <cstdio>

extern FILE* fptr;  // the open file, or none

int FileAPI_CreateFile(const char* fileName, int isBinary);        // "wb" / "w"
int FileAPI_OpenFile_ToWrite(const char* fileName, int isBinary);  // "ab" / "a"
int FileAPI_OpenFile_ToRead(const char* fileName, int isBinary);   // "rb" / "r"
int FileAPI_writeToFile(const char* stringToWrite);
int FileAPI_writeToFileBinary(const uint8_t* dataToWrite, uint32_t dataLength);
// 0 also when anything written to the file was lost (write error, full disk).
int FileAPI_CloseFile();
