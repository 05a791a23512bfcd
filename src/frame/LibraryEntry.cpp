#include "frame/LibraryEntry.h"

// Trace registration lands here; until then the entry point has nothing to do.
void OnLibraryAttach() {}

void OnLibraryDetach() {}

void OnLibraryOtherEvent(uint32_t) {}
