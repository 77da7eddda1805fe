// The base of the component layer: GUIDs, result codes, interfaces with reference counting and
// interface query, the smart pointer that holds them, the class factory and the count that tells
// a library whether it can be unloaded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qx::platform
{

// A GUID as its 16 bytes in the order of the text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
struct Guid
{
    std::array<std::uint8_t, 16> Bytes{};

    // The braced text form, hex digits in either case; nullopt for anything else.
    static constexpr std::optional<Guid> Parse(std::string_view text);

    // Braced, upper case.
    std::string ToString() const;

    friend constexpr bool operator==(Guid const&, Guid const&) = default;
    friend constexpr auto operator<=>(Guid const&, Guid const&) = default;
};

// A GUID constant from text checked at compile time.
consteval Guid MakeGuid(std::string_view text);

// --- Definitions of the compile-time GUID parser.

namespace detail
{

constexpr int HexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace detail

constexpr std::optional<Guid> Guid::Parse(std::string_view text)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters, dashes at 9, 14, 19 and 24.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
    {
        return std::nullopt;
    }
    Guid guid;
    std::size_t byte = 0;
    for (std::size_t i = 1; i < 37;)
    {
        if (i == 9 || i == 14 || i == 19 || i == 24)
        {
            if (text[i] != '-')
            {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        int const high = detail::HexValue(text[i]);
        int const low = detail::HexValue(text[i + 1]);
        if (high < 0 || low < 0)
        {
            return std::nullopt;
        }
        guid.Bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return guid;
}

consteval Guid MakeGuid(std::string_view text)
{
    auto const guid = Guid::Parse(text);
    if (!guid)
    {
        throw "not a braced GUID"; // stops the compilation
    }
    return *guid;
}

// Result codes: negative values are failures. The numbers are the standard ones that clients of
// component libraries test for.
using HResult = std::int32_t;

constexpr HResult MakeHResult(std::uint32_t code)
{
    return static_cast<HResult>(code);
}

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HResult E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HResult E_POINTER = MakeHResult(0x80004003);
inline constexpr HResult E_FAIL = MakeHResult(0x80004005);
inline constexpr HResult E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HResult E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HResult E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HResult CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HResult CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
inline constexpr HResult REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HResult CO_E_DLLNOTFOUND = MakeHResult(0x800401F8);
inline constexpr HResult CO_E_ERRORINDLL = MakeHResult(0x800401F9);
inline constexpr HResult CONNECT_E_NOCONNECTION = MakeHResult(0x80040200);
inline constexpr HResult CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201);
inline constexpr HResult CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202);
inline constexpr HResult DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003);
inline constexpr HResult DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
inline constexpr HResult DISP_E_UNKNOWNNAME = MakeHResult(0x80020006);
inline constexpr HResult DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000E);
inline constexpr HResult DISP_E_PARAMNOTOPTIONAL = MakeHResult(0x8002000F);

constexpr bool Succeeded(HResult result)
{
    return result >= 0;
}

constexpr bool Failed(HResult result)
{
    return result < 0;
}

// Every interface derives from IUnknown, names its own identifier as Iid and the interface it
// extends as Base. Objects free themselves when the last reference is released, so no client
// deletes through an interface.
struct IUnknown
{
    static constexpr Guid Iid = MakeGuid("{00000000-0000-0000-C000-000000000046}");

    // Out: the interface with one reference, or null and E_NOINTERFACE.
    virtual HResult QueryInterface(Guid const& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// Holds one reference to an interface.
template<typename T>
class ComPtr
{
public:
    ComPtr() = default;

    ComPtr(std::nullptr_t)
    {
    }

    // Takes a reference of its own.
    explicit ComPtr(T* pointer)
        : pointer_(pointer)
    {
        if (pointer_ != nullptr)
        {
            pointer_->AddRef();
        }
    }

    // Takes over a reference the caller already holds.
    static ComPtr Attach(T* pointer)
    {
        ComPtr result;
        result.pointer_ = pointer;
        return result;
    }

    template<typename U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U> const& other)
        : ComPtr(static_cast<T*>(other.Get()))
    {
    }

    template<typename U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& other)
        : pointer_(other.Detach())
    {
    }

    ComPtr(ComPtr const& other)
        : ComPtr(other.pointer_)
    {
    }

    ComPtr(ComPtr&& other) noexcept
        : pointer_(std::exchange(other.pointer_, nullptr))
    {
    }

    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(pointer_, other.pointer_);
        return *this;
    }

    ~ComPtr()
    {
        Reset();
    }

    void Reset()
    {
        if (T* old = std::exchange(pointer_, nullptr); old != nullptr)
        {
            old->Release();
        }
    }

    // Gives up the reference without releasing it.
    T* Detach()
    {
        return std::exchange(pointer_, nullptr);
    }

    // For an out parameter of type T**: drops what is held first.
    T** Put()
    {
        Reset();
        return &pointer_;
    }

    T* Get() const
    {
        return pointer_;
    }

    T* operator->() const
    {
        return pointer_;
    }

    T& operator*() const
    {
        return *pointer_;
    }

    explicit operator bool() const
    {
        return pointer_ != nullptr;
    }

    // The same object through another of its interfaces; null when it has none such.
    template<typename I>
    ComPtr<I> As() const
    {
        if (pointer_ == nullptr)
        {
            return {};
        }
        void* raw = nullptr;
        if (Failed(pointer_->QueryInterface(I::Iid, &raw)))
        {
            return {};
        }
        return ComPtr<I>::Attach(static_cast<I*>(raw));
    }

    friend bool operator==(ComPtr const& a, ComPtr const& b)
    {
        return a.pointer_ == b.pointer_;
    }

    friend bool operator==(ComPtr const& a, std::nullptr_t)
    {
        return a.pointer_ == nullptr;
    }

private:
    T* pointer_ = nullptr;
};

namespace detail
{

template<typename I>
constexpr bool InterfaceAnswers(Guid const& iid)
{
    if (iid == I::Iid)
    {
        return true;
    }
    if constexpr (requires { typename I::Base; })
    {
        return InterfaceAnswers<typename I::Base>(iid);
    }
    else
    {
        return false;
    }
}

template<typename First, typename...>
struct FirstOf
{
    using Type = First;
};

} // namespace detail

// The implementation of IUnknown for an object that implements the listed interfaces (each of
// which answers for itself and for the interfaces it extends; the first one that does wins).
// References are counted atomically; the object is made by MakeComObject and frees itself.
template<typename... Interfaces>
class ComObject : public Interfaces...
{
public:
    ComObject() = default;
    ComObject(ComObject const&) = delete;
    ComObject& operator=(ComObject const&) = delete;

    HResult QueryInterface(Guid const& iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid == IUnknown::Iid)
        {
            *out = static_cast<void*>(Unknown());
        }
        else
        {
            // Each interface is tried in order until one answers.
            (void)((detail::InterfaceAnswers<Interfaces>(iid) && (*out = static_cast<void*>(static_cast<Interfaces*>(this)), true)) || ...);
        }
        if (*out == nullptr)
        {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    std::uint32_t AddRef() override
    {
        return references_.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    std::uint32_t Release() override
    {
        std::uint32_t const left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
        {
            // The object owns itself from MakeComObject on; the last reference ends it.
            delete this;
        }
        return left;
    }

    // The object's identity: the IUnknown that every query for IUnknown gives.
    IUnknown* Unknown()
    {
        return static_cast<typename detail::FirstOf<Interfaces...>::Type*>(this);
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<std::uint32_t> references_{ 0 };
};

// A new object with one reference, held by the result. From here on the object's reference count
// owns it.
template<typename T, typename... Args>
ComPtr<T> MakeComObject(Args&&... args)
{
    return ComPtr<T>(std::make_unique<T>(std::forward<Args>(args)...).release());
}

// What a library counts to answer DllCanUnloadNow: its live objects and its class-factory locks.
class ModuleUsage
{
public:
    void AddObject();
    void RemoveObject();
    void Lock();
    void Unlock();

    std::int64_t Objects() const;
    std::int64_t Locks() const;

    // S_OK when no object lives and no factory is locked, S_FALSE otherwise.
    HResult CanUnloadNow() const;

private:
    std::atomic<std::int64_t> objects_{ 0 };
    std::atomic<std::int64_t> locks_{ 0 };
};

// Counts its owner as one object of the module for as long as it lives; a member of every object
// class of a library.
class ModuleReference
{
public:
    explicit ModuleReference(ModuleUsage& usage);
    ModuleReference(ModuleReference const& other);
    ModuleReference& operator=(ModuleReference const&) = delete;
    ~ModuleReference();

private:
    ModuleUsage& usage_;
};

struct IClassFactory : IUnknown
{
    static constexpr Guid Iid = MakeGuid("{00000001-0000-0000-C000-000000000046}");
    using Base = IUnknown;

    // A new object queried for Iid; Outer must be null (no aggregation).
    virtual HResult CreateInstance(IUnknown* outer, Guid const& iid, void** out) = 0;
    // Keeps the library loaded while locked; calls nest.
    virtual HResult LockServer(bool lock) = 0;
};

// A class factory that makes its objects with a function. The factory itself does not count as an
// object of the module (clients that keep it lock the server).
class ClassFactory final : public ComObject<IClassFactory>
{
public:
    // Returns the new object's IUnknown, or null when it cannot be made.
    using Creator = std::function<ComPtr<IUnknown>()>;

    ClassFactory(ModuleUsage& usage, Creator creator);

    // A factory of objects of class T made with T's default constructor.
    template<typename T>
    static ComPtr<ClassFactory> Of(ModuleUsage& usage)
    {
        return MakeComObject<ClassFactory>(
            usage,
            []
            {
                auto object = MakeComObject<T>();
                return ComPtr<IUnknown>(object->Unknown());
            });
    }

    HResult CreateInstance(IUnknown* outer, Guid const& iid, void** out) override;
    HResult LockServer(bool lock) override;

private:
    ModuleUsage& usage_;
    Creator creator_;
};

} // namespace qx::platform
