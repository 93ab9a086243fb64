// The file-system unit of the foundation: path tests, the parent of a path and
// creation of a directory with its missing parents, which reports failure with
// Exception. Also the process-wide map of file mutexes with its guarding mutex
// and the reference-counting pointers the map holds.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "ks/mutex.h"

// The foundation's own exception: a message, the source file that raised it and
// the line there (0 or less when none applies). Not derived from std::exception.
class Exception {
 public:
  Exception(std::string text, std::string file, int32_t line)
      : text_(std::move(text)), file_(std::move(file)), line_(line) {}
  Exception(const Exception& other) = default;
  Exception& operator=(const Exception& other) = default;
  virtual ~Exception() = default;

  virtual std::string GetText() const { return text_; }
  virtual std::string GetFile() const { return file_; }
  virtual int32_t GetLine() const { return line_; }
  // "text (file:line)": the blank only after a text, ":line" only for a line above 0.
  virtual std::string ToString() const;

 private:
  std::string text_;
  std::string file_;
  int32_t line_;
};

// A per-path lock shared through FileManagement::fileMutexes. Reference counted
// by UnknownPtr: when the count drops to 0, FinalRelease runs and the object is
// deleted.
class FileMutex {
 public:
  FileMutex() = default;
  FileMutex(const FileMutex&) = delete;
  FileMutex& operator=(const FileMutex&) = delete;
  virtual ~FileMutex() = default;
  virtual void FinalRelease() {}

  std::atomic<int32_t> refCount{0};
};

// A non-owning pointer with comparison helpers.
template <typename T>
class UnknownWeakPtr {
 public:
  UnknownWeakPtr() = default;
  UnknownWeakPtr(const UnknownWeakPtr& other) : ptr_(other.ptr_) {}
  UnknownWeakPtr& operator=(const UnknownWeakPtr& other) { return AssignPtr(other); }
  virtual ~UnknownWeakPtr() = default;

  virtual UnknownWeakPtr& AssignPtr(const UnknownWeakPtr& other) {
    SetPtr(other);
    return *this;
  }
  virtual UnknownWeakPtr& Assign(T* raw) {
    Set(raw);
    return *this;
  }
  virtual const T* Get() const { return ptr_; }
  virtual T* Get() { return ptr_; }
  virtual bool EqualsPtr(const UnknownWeakPtr& other) const { return IsEqual(other.ptr_); }
  virtual bool Equals(const T* raw) const { return IsEqual(raw); }
  virtual bool NotEqualsPtr(const UnknownWeakPtr& other) const { return !IsEqual(other.ptr_); }
  virtual bool NotEquals(const T* raw) const { return !IsEqual(raw); }
  virtual bool LessPtr(const UnknownWeakPtr& other) const { return IsLess(other.ptr_); }
  virtual bool Less(const T* raw) const { return IsLess(raw); }
  virtual bool GreaterPtr(const UnknownWeakPtr& other) const { return IsGreater(other.ptr_); }
  virtual bool Greater(const T* raw) const { return IsGreater(raw); }
  virtual bool IsNull() const { return ptr_ == nullptr; }
  virtual void SetPtr(const UnknownWeakPtr& other) { Set(other.ptr_); }
  virtual void Set(T* raw) { ptr_ = raw; }
  virtual bool IsEqual(const T* x) const { return ptr_ == x; }
  virtual bool IsLess(const T* x) const { return ptr_ < x; }
  virtual bool IsGreater(const T* x) const { return x < ptr_; }

 protected:
  T* ptr_ = nullptr;
};

// An owning pointer: holds one reference to its pointee.
template <typename T>
class UnknownPtr : public UnknownWeakPtr<T> {
 public:
  UnknownPtr() = default;
  explicit UnknownPtr(T* raw) { Set(raw); }
  UnknownPtr(const UnknownPtr& other) : UnknownWeakPtr<T>() { Set(other.ptr_); }
  UnknownPtr& operator=(const UnknownPtr& other) {
    Set(other.ptr_);
    return *this;
  }
  ~UnknownPtr() override { Release(); }

  void Set(T* raw) override {
    if (raw == this->ptr_) return;
    Release();
    this->ptr_ = raw;
    AddRef();
  }
  T* AddRef() {
    if (this->ptr_ != nullptr) this->ptr_->refCount.fetch_add(1, std::memory_order_relaxed);
    return this->ptr_;
  }
  void Release() {
    T* p = this->ptr_;
    this->ptr_ = nullptr;
    if (p != nullptr && p->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      p->FinalRelease();
      delete p;
    }
  }
};

class FileManagement {
 public:
  // False only when the path is not a valid name (error 123).
  static bool IsValidPath(const std::string& path);
  // True when a search finds the path (file or folder).
  static bool PathExists(const std::string& path);
  // The path without its last component and the separators before it; "" for a
  // single component, a component right after a leading separator, or no path.
  static std::string GetParentPath(const std::string& path);
  // Creates the directory with its missing parents. True when it exists or was
  // made; failures throw Exception, or give false with noThrow.
  static bool EnsureDirectoryExists(const std::string& path, bool noThrow);

  // Per-path file mutexes, and the mutex that guards the map.
  static std::map<std::string, UnknownPtr<FileMutex>> fileMutexes;
  static Mutex fileMutexesMutex;
};
