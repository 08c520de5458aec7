// Tcl lists <-> C arrays for the handlers.
#include <memory>
#include <new>
#include <vector>

#include "quintorb_queries.h"

namespace {

// Splits `obj` and converts each element with `convert` into a new array of
// n + extra elements (the extra ones stay 0). Outputs as the readers promise.
template <class T, class Convert>
int readList(Tcl_Interp* interp, Tcl_Obj* obj, int extra, Convert convert, int* length, T** out)
{
    // The length is kept in a local so that the caller's outputs stay untouched when `obj` is not
    // a list.
    int n = 0;
    Tcl_Obj** items = nullptr;
    // `items` points into the list's own storage: it is not ours to free and is valid only while
    // `obj` keeps its list form.
    if (Tcl_ListObjGetElements(interp, obj, &n, &items) != TCL_OK) return TCL_ERROR;
    *length = 0;
    *out = nullptr;
    // Returns before allocating even when `extra` is 1, so an empty list gives a null array and
    // not a lone 0.
    if (n == 0) return TCL_OK;
    // The trailing () zeroes the array: with n = 3 and extra = 1, values[3] is the 0 after the
    // last item. The nothrow form lets a failed allocation become a Tcl error.
    std::unique_ptr<T[]> values(new (std::nothrow) T[static_cast<size_t>(n) + extra]());
    if (!values) {
        return packageError(interp, "LIMIT", "not enough memory for the list");
    }
    for (int i = 0; i < n; ++i) {
        // On failure the unique_ptr frees the partly filled array, and the outputs already say
        // length 0 and null.
        if (convert(interp, items[i], &values[i]) != TCL_OK) return TCL_ERROR;
    }
    *length = n;
    *out = values.release();
    return TCL_OK;
}

// The builders' elements go through a temporary vector; the list takes a
// reference to each.
Tcl_Obj* newList(const std::vector<Tcl_Obj*>& items)
{
    return Tcl_NewListObj(static_cast<int>(items.size()), items.data());
}

}  // namespace

int getDoubleArrayFromObjList(Tcl_Interp* interp, Tcl_Obj* obj, int* lst_length,
                              double** lst_values)
{
    return readList(interp, obj, 0, Tcl_GetDoubleFromObj, lst_length, lst_values);
}

int getInt64ArrayFromObjList(Tcl_Interp* interp, Tcl_Obj* obj, int* lst_length, int64_t** lst_idx)
{
    // An adapter is needed because Tcl_WideInt and int64_t can be distinct types of the same size,
    // whose pointers do not convert to each other.
    auto toInt64 = [](Tcl_Interp* ip, Tcl_Obj* item, int64_t* value) {
        Tcl_WideInt wide = 0;
        int code = Tcl_GetWideIntFromObj(ip, item, &wide);
        *value = wide;
        return code;
    };
    return readList(interp, obj, 1, toInt64, lst_length, lst_idx);
}

Tcl_Obj* GetListFromDoubleArray(const double* lst, size_t length, int num_components)
{
    std::vector<Tcl_Obj*> items(length);
    // One buffer serves all rows: each row list keeps its own references, so overwriting the
    // buffer does not disturb earlier rows.
    std::vector<Tcl_Obj*> row(num_components > 1 ? static_cast<size_t>(num_components) : 0);
    for (size_t i = 0; i < length; ++i) {
        if (num_components == 1) {
            items[i] = Tcl_NewDoubleObj(lst[i]);
        } else if (num_components <= 0) {
            items[i] = Tcl_NewListObj(0, nullptr);
        } else {
            // Rows lie one after another: with 3 components, row 2 starts at lst[6]. The product
            // is taken in size_t because it can exceed an int.
            const double* first = lst + i * static_cast<size_t>(num_components);
            for (int c = 0; c < num_components; ++c) row[c] = Tcl_NewDoubleObj(first[c]);
            items[i] = newList(row);
        }
    }
    return newList(items);
}

// The caller must keep `length` within kMaxListElements, as newList casts it to int.
Tcl_Obj* GetListFromLongArray(const int64_t* lst, size_t length)
{
    std::vector<Tcl_Obj*> items(length);
    for (size_t i = 0; i < length; ++i) items[i] = Tcl_NewWideIntObj(lst[i]);
    return newList(items);
}
