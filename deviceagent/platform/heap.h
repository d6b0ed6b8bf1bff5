// The Windows allocators the agent and the system calls hand memory out with:
// LocalAlloc (FormatMessageW's buffers, data blobs), GlobalAlloc and the process
// heap. All of them sit on one allocator whose blocks know their size, so a
// block is released with the family that gave it.
#pragma once

#include "platform/base.h"

typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

// A moveable block is never moved here: its handle is its address, so the Lock
// calls give the handle back.
extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
extern "C" HLOCAL LocalReAlloc(HLOCAL block, SIZE_T bytes, UINT flags);
// Null on success; the block itself (ERROR_INVALID_HANDLE) when it is not one of ours.
extern "C" HLOCAL LocalFree(HLOCAL block);
extern "C" SIZE_T LocalSize(HLOCAL block);
extern "C" LPVOID LocalLock(HLOCAL block);
extern "C" BOOL LocalUnlock(HLOCAL block);

extern "C" HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
extern "C" HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
extern "C" HGLOBAL GlobalFree(HGLOBAL block);
extern "C" SIZE_T GlobalSize(HGLOBAL block);
extern "C" LPVOID GlobalLock(HGLOBAL block);
extern "C" BOOL GlobalUnlock(HGLOBAL block);

extern "C" HANDLE GetProcessHeap();
extern "C" HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
extern "C" BOOL HeapDestroy(HANDLE heap);
extern "C" LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
extern "C" LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes);
extern "C" BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
extern "C" SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID block);
