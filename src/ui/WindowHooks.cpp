/*
 * Gives every caller the same WindowHooks table, built once at first use.
 */
#include "WindowHooks.h"

namespace ui {

WindowHooks& Hooks() {
    static WindowHooks hooks;
    return hooks;
}

} // namespace ui
