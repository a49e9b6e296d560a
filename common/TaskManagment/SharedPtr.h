#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

// The program's own shared and weak pointers. They share the standard pointers' counting and
// in-place control block, but are distinct types, so that the classes made only through
// SharedPtr::make_shared (the loop, the socket, the engine) cannot be mixed up with objects
// owned by a plain std::shared_ptr.
namespace SharedPtr {

template <class T>
class CSharedPtr;
template <class T>
class CWeakPtr;
template <class T>
class CEnableSharedFromThis;

// The one door between these wrappers and the standard pointers they hold.
struct Access {
    template <class T>
    static CSharedPtr<T> Wrap(std::shared_ptr<T> p) noexcept {
        return CSharedPtr<T>(std::move(p));
    }
    template <class T>
    static CWeakPtr<T>& WeakSelf(CEnableSharedFromThis<T>& object) noexcept {
        return object.mWeakSelf;
    }
};

template <class T>
class CSharedPtr {
public:
    using element_type = T;

    CSharedPtr() noexcept = default;
    CSharedPtr(std::nullptr_t) noexcept {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CSharedPtr(const CSharedPtr<U>& other) noexcept : mPtr(other.mPtr) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CSharedPtr(CSharedPtr<U>&& other) noexcept : mPtr(std::move(other.mPtr)) {}

    T* get() const noexcept { return mPtr.get(); }
    T& operator*() const noexcept { return *mPtr; }
    T* operator->() const noexcept { return mPtr.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(mPtr); }
    long use_count() const noexcept { return mPtr.use_count(); }
    void reset() noexcept { mPtr.reset(); }
    void swap(CSharedPtr& other) noexcept { mPtr.swap(other.mPtr); }

    template <class U>
    bool operator==(const CSharedPtr<U>& other) const noexcept {
        return get() == other.get();
    }
    bool operator==(std::nullptr_t) const noexcept { return !mPtr; }

private:
    explicit CSharedPtr(std::shared_ptr<T> p) noexcept : mPtr(std::move(p)) {}

    template <class U>
    friend class CSharedPtr;
    template <class U>
    friend class CWeakPtr;
    friend struct Access;

    std::shared_ptr<T> mPtr;
};

template <class T>
class CWeakPtr {
public:
    CWeakPtr() noexcept = default;
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CWeakPtr(const CSharedPtr<U>& strong) noexcept : mPtr(strong.mPtr) {}

    // Empty when the object is gone or its destruction has begun.
    CSharedPtr<T> lock() const noexcept { return CSharedPtr<T>(mPtr.lock()); }
    bool expired() const noexcept { return mPtr.expired(); }
    long use_count() const noexcept { return mPtr.use_count(); }
    void reset() noexcept { mPtr.reset(); }

private:
    std::weak_ptr<T> mPtr;
};

// The weak self pointer; make_shared links it, so that an object can hand out strong
// references to itself from inside its own methods and callbacks.
template <class T>
class CEnableSharedFromThis {
public:
    CSharedPtr<T> shared_from_this() const {
        CSharedPtr<T> self = mWeakSelf.lock();
        if (!self) throw std::bad_weak_ptr();
        return self;
    }
    CWeakPtr<T> weak_from_this() const noexcept { return mWeakSelf; }

protected:
    CEnableSharedFromThis() noexcept = default;
    // A copy is a new object: it does not inherit the original's owner.
    CEnableSharedFromThis(const CEnableSharedFromThis&) noexcept {}
    CEnableSharedFromThis& operator=(const CEnableSharedFromThis&) noexcept { return *this; }
    ~CEnableSharedFromThis() = default;

private:
    friend struct Access;
    CWeakPtr<T> mWeakSelf;
};

// One allocation for object and control block; construction T(tag, args...), where the tag is
// the class's private type, so only code that may name it can build the object. A weak self
// pointer that already tracks a live owner is never relinked.
template <class T, class Tag, class... Args>
CSharedPtr<T> make_shared(Tag&& tag, Args&&... args) {
    CSharedPtr<T> result =
        Access::Wrap(std::make_shared<T>(std::forward<Tag>(tag), std::forward<Args>(args)...));
    if constexpr (std::is_base_of_v<CEnableSharedFromThis<T>, T>) {
        CWeakPtr<T>& weakSelf = Access::WeakSelf<T>(*result);
        if (weakSelf.expired()) weakSelf = CWeakPtr<T>(result);
    }
    return result;
}

}  // namespace SharedPtr
