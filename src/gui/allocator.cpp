// The program's own allocator: every operator new and delete of the program
// and of the C++ libraries it links goes to mimalloc. The C libraries below
// it (GTK, GLib, cairo, fontconfig, the web engine's C side) keep the C
// library's malloc, which the link order lets them find first: mimalloc's
// own malloc would hold several MiB more for their many small blocks, spread
// over a page of each size for each of their threads.
//
// Nothing allocated one way may be released the other way: memory from
// new goes back through delete, memory from a C function that says "free it"
// goes back through free.
#include <mimalloc-new-delete.h>
