// The shared library's only own unit: the exported functions live in the engine library,
// linked in whole.
#include <archiver_api.h>
