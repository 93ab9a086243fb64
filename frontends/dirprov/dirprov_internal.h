// dirprov's pieces: the record calls with their address wrapping and change
// marker, the directory sinks with the per-thread state, and the entry and
// property API built on both.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "ks/records_directory.h"

namespace dirprov {

// --- record calls -------------------------------------------------------------
// The record calls as the entry API makes them (the same paths as the exports:
// address wrapping, local or remote, change marker).
int DirectoryAdd(DirectoryRecord* record);
int DirectoryEdit(DirectoryRecord* match, DirectoryRecord* record);
int DirectoryRemove(DirectoryRecord* record);
int DirectoryGet(DirectoryRecord* record);
int DirectoryFindFirst(DirectoryRecord* record);
int DirectoryFindNext(DirectoryRecord* record);
int DirectoryFindClose(DirectoryRecord* record);

// The longest bare address that is wrapped: "[SMTP:" + 1014 characters + "]"
// still fits a MailAddress field with its terminator.
constexpr size_t kMaxWrappableAddress = 1014;
// "[SMTP:" + address + "]" for a bare address of at most kMaxWrappableAddress
// characters; an empty address, one starting with "[", or a longer one is
// left. 1.
int NormaliseSmtpAddress(char* address, int size);
void ClearDirectoryRecord(DirectoryRecord* record);

// --- sinks ----------------------------------------------------------------------
// A directory locator's capacity, terminator included: that of the record's
// DirectoryLocatorID, of the thread's locator and of the sinks' locator buffers.
constexpr size_t kLocatorSize = sizeof(DirectoryRecord::DirectoryLocatorID);
static_assert(kLocatorSize == 2048);

using GenerateFn = int (*)(char*, const char*);
using TextFn = int (*)(const char*);
using VoidFn = int (*)();
using CreateFn = int (*)(char*, const char*);
using LocTextFn = int (*)(const char*, const char*);
using GetPropertyFn = int (*)(const char*, const char*, char**, int*);
using SetPropertyFn = int (*)(const char*, const char*, const char*);
using FreePropertyFn = int (*)(char*);
using AllocateFn = void* (*)(int);
using FreeFn = int (*)(void*);

// One registered sink and its entry points, in slot order; loaded on first use
// and kept until the process ends.
struct SinkRecord {
  GenerateFn Generate_DirectoryLocatorID = nullptr;
  TextFn SinkProvider_Open = nullptr;
  VoidFn SinkProvider_Close = nullptr;
  TextFn SinkProvider_OpenDirectory = nullptr;
  VoidFn SinkProvider_CloseDirectory = nullptr;
  CreateFn Directory_CreateEntry = nullptr;
  LocTextFn Directory_DeleteEntry = nullptr;
  LocTextFn Directory_OpenEntry = nullptr;
  LocTextFn Directory_SelectEntry = nullptr;
  VoidFn Directory_CloseEntry = nullptr;
  TextFn GetPropertyType = nullptr;
  GetPropertyFn DirectoryEntry_GetProperty = nullptr;
  SetPropertyFn DirectoryEntry_SetProperty = nullptr;
  FreePropertyFn DirectoryEntry_FreeProperty = nullptr;
  VoidFn DirectoryEntry_Commit = nullptr;
  AllocateFn Memory_Allocate = nullptr;
  FreeFn Memory_Free = nullptr;
  VoidFn Directory_FindFirstEntry = nullptr;
  VoidFn Directory_FindNextEntry = nullptr;
  VoidFn Directory_FindClose = nullptr;
  char name[1024] = {};
  char library[1024] = {};
  void* module = nullptr;
};

// The calling thread's state of the sink and entry API.
struct DirectoryThreadState {
  char locator[kLocatorSize] = {};
  int32_t entryOpen = 0;
  char protocol[256] = {};
  DirectoryRecord filter{};
  DirectoryRecord current{};
  std::map<std::string, std::string> pendingProperties;
};

bool SinksEnabled();
// The calling thread's state, created on first use; null when sinks are off.
DirectoryThreadState* ThreadState();
void FreeDirectoryThreadState();
int LoadSinkRegistry();
int LoadSinkLibrary(SinkRecord* sink);
// FindSink, loaded: null when not registered or not loadable.
SinkRecord* LoadedSink(const char* name);
SinkRecord* FindSink(const char* name);
const char* GetCurrentSinkName();
bool IsAlternateSinkMode(const char* postoffice);
// Whether locator (read at most kLocatorSize bytes) fits a locator buffer with
// its terminator.
bool LocatorFits(const char* locator);
// Copies locator into the thread's locator. One that does not fit (or null)
// empties it: the thread then addresses no sink entry, rather than staying on
// the entry it had before or on a cut locator that may name another.
void SetThreadLocator(const char* locator);
void GetLocatorScheme(char* name, DirectoryThreadState* state);

// A value handed out by DirectoryEntry_GetProperty goes back to the sink that
// allocated it, whichever sink the thread has moved to since.
void RememberValue(const void* value, SinkRecord* sink);
// The sink that allocated value (forgetting it), or null for a value dirprov
// did not hand out.
SinkRecord* TakeValueOwner(const void* value);

// Module start-up and shut-down of the sink part: 0 fails the load.
int DirectoryModuleInit();
int DirectoryModuleTerm();

// The export of the same name (the entry API calls it too).
int GenerateLocator(char* locator, const char* text);
int OpenEntry(const char* locator, const char* text);

}  // namespace dirprov
