// The library's own numeric array objects, used when the host does not export
// its own (see host_arrays.h).
#include "host_arrays.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HugePages.h"

namespace {

void appendNumber(std::string& out, int64_t value)
{
    char text[32];
    int n = std::snprintf(text, sizeof text, "%" PRId64, value);
    out.append(text, static_cast<size_t>(n));
}

void appendNumber(std::string& out, double value)
{
    char text[TCL_DOUBLE_SPACE];
    Tcl_PrintDouble(nullptr, value, text);  // the same text Tcl gives the double
    out += text;
}

// The internal form is a heap-allocated vector in ptr1; the object type's
// procedures own it. Its storage is filled by the caller right after sizing,
// so sizing neither zero-fills it nor takes it in 4 KiB pages.
template <class T>
using Elements = std::vector<T, Quintorb::FillAllocator<T>>;

template <class T>
struct HostArray {
    static const Tcl_ObjType type;

    static Elements<T>* elements(Tcl_Obj* obj)
    {
        return static_cast<Elements<T>*>(obj->internalRep.twoPtrValue.ptr1);
    }

    // Installs `values` (owned from here on) as the object's internal form.
    static void adopt(Tcl_Obj* obj, Elements<T>* values)
    {
        obj->internalRep.twoPtrValue.ptr1 = values;
        obj->typePtr = &type;
    }

    static void freeRep(Tcl_Obj* obj)
    {
        delete elements(obj);
        obj->internalRep.twoPtrValue.ptr1 = nullptr;
    }

    static void dupRep(Tcl_Obj* from, Tcl_Obj* to) { adopt(to, new Elements<T>(*elements(from))); }

    static void updateString(Tcl_Obj* obj)
    {
        std::string text;
        const Elements<T>& values = *elements(obj);
        for (size_t i = 0; i < values.size(); ++i) {
            if (i != 0) text += ' ';
            appendNumber(text, values[i]);
        }
        if (text.size() > INT_MAX) Tcl_Panic("%s: string form too long", type.name);
        obj->bytes = Tcl_Alloc(static_cast<unsigned>(text.size()) + 1);
        std::memcpy(obj->bytes, text.c_str(), text.size() + 1);
        obj->length = static_cast<int>(text.size());
    }

    static Tcl_Obj* create(const T* values, int length)
    {
        Tcl_Obj* obj = Tcl_NewObj();
        Tcl_InvalidateStringRep(obj);  // "" would not match the elements
        adopt(obj,
              values && length > 0 ? new Elements<T>(values, values + length) : new Elements<T>());
        return obj;
    }

    static T* setLength(Tcl_Obj* obj, int length)
    {
        if (Tcl_IsShared(obj)) Tcl_Panic("%s: length set on a shared object", type.name);
        if (obj->typePtr != &type) {
            // Whatever the object held, it now starts as an empty array.
            if (obj->typePtr && obj->typePtr->freeIntRepProc) obj->typePtr->freeIntRepProc(obj);
            adopt(obj, new Elements<T>());
        }
        Elements<T>& values = *elements(obj);
        values.resize(length > 0 ? static_cast<size_t>(length) : 0);
        Tcl_InvalidateStringRep(obj);
        return values.data();
    }
};

template <>
const Tcl_ObjType HostArray<int64_t>::type = {"quintorbInt64Array", freeRep, dupRep, updateString,
                                              nullptr};
template <>
const Tcl_ObjType HostArray<double>::type = {"quintorbDoubleArray", freeRep, dupRep, updateString,
                                             nullptr};

}  // namespace

Tcl_Obj* Tcl_NewLongLongArrayObj(const int64_t* values, int length)
{
    return HostArray<int64_t>::create(values, length);
}

int64_t* Tcl_SetLongLongArrayLength(Tcl_Obj* obj, int length)
{
    return HostArray<int64_t>::setLength(obj, length);
}

Tcl_Obj* Tcl_NewDoubleArrayObj(const double* values, int length)
{
    return HostArray<double>::create(values, length);
}

double* Tcl_SetDoubleArrayLength(Tcl_Obj* obj, int length)
{
    return HostArray<double>::setLength(obj, length);
}
