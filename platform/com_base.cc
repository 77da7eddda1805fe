/*
 * Implements the non-template parts of the component base: the text form of a Guid, the atomic
 * object and lock counts behind DllCanUnloadNow, the per-object reference that keeps the object
 * count, and the function-backed class factory.
 */
#include "platform/com_base.h"

#include <exception>

#include "platform/error_info.h"

namespace qx::platform
{

std::string Guid::ToString() const
{
    // Each byte gives two upper-case hex digits, high nibble first, with a dash before bytes 4, 6,
    // 8 and 10: 32 digits, 4 dashes and 2 braces make the 38 characters reserved.
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(38);
    text += '{';
    for (std::size_t i = 0; i < Bytes.size(); ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            text += '-';
        }
        text += Digits[Bytes[i] >> 4];
        text += Digits[Bytes[i] & 0x0F];
    }
    text += '}';
    return text;
}

void ModuleUsage::AddObject()
{
    objects_.fetch_add(1, std::memory_order_relaxed);
}

void ModuleUsage::RemoveObject()
{
    objects_.fetch_sub(1, std::memory_order_acq_rel);
}

void ModuleUsage::Lock()
{
    locks_.fetch_add(1, std::memory_order_relaxed);
}

void ModuleUsage::Unlock()
{
    // An unbalanced unlock from a client must not make the count negative and the library
    // unloadable while another client holds its lock.
    std::int64_t current = locks_.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads current on failure, so the loop retries until it decrements or
    // sees zero; with the count at 0 an Unlock leaves it at 0.
    while (current > 0 && !locks_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
    {
    }
}

std::int64_t ModuleUsage::Objects() const
{
    return objects_.load(std::memory_order_acquire);
}

std::int64_t ModuleUsage::Locks() const
{
    return locks_.load(std::memory_order_acquire);
}

HResult ModuleUsage::CanUnloadNow() const
{
    return Objects() == 0 && Locks() == 0 ? S_OK : S_FALSE;
}

ModuleReference::ModuleReference(ModuleUsage& usage)
    : usage_(usage)
{
    usage_.AddObject();
}

// A copied owner counts as a further object, so each destructor's RemoveObject has a matching
// AddObject.
ModuleReference::ModuleReference(ModuleReference const& other)
    : usage_(other.usage_)
{
    usage_.AddObject();
}

ModuleReference::~ModuleReference()
{
    usage_.RemoveObject();
}

ClassFactory::ClassFactory(ModuleUsage& usage, Creator creator)
    : usage_(usage)
    , creator_(std::move(creator))
{
}

HResult ClassFactory::CreateInstance(IUnknown* outer, Guid const& iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    // Aggregation is refused before the creator runs, so no object is made.
    if (outer != nullptr)
    {
        return CLASS_E_NOAGGREGATION;
    }
    // Nothing thrown inside a library may reach the client that called it.
    try
    {
        ComPtr<IUnknown> const object = creator_();
        if (!object)
        {
            return E_OUTOFMEMORY;
        }
        // The creator's reference is released when object goes out of scope, so out keeps only the
        // reference QueryInterface added.
        return object->QueryInterface(iid, out);
    }
    catch (std::bad_alloc const&)
    {
        return E_OUTOFMEMORY;
    }
    catch (std::exception const& error)
    {
        SetErrorInfo(ErrorInfo{ .Description = error.what(), .Source = {}, .Interface = IClassFactory::Iid });
        return E_UNEXPECTED;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

HResult ClassFactory::LockServer(bool lock)
{
    if (lock)
    {
        usage_.Lock();
    }
    else
    {
        usage_.Unlock();
    }
    return S_OK;
}

} // namespace qx::platform
