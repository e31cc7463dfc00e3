// What std::type_info needs in each module: its destructor, its virtual table (which every type
// descriptor the compiler writes points at) and the list of undecorated names this module asked
// for, which the exit table frees (StartupCommon.cpp).
#include <new.h>
#include <vcruntime_typeinfo.h>

extern "C" {
struct __type_info_node {
  alignas(16) unsigned char header[16];  // an interlocked list head, as ucrtbase.dll uses it
};
__type_info_node __type_info_root_node = {};
}

type_info::~type_info() noexcept {}

// The virtual table that the compiler's type descriptors point at. Only the compiler makes
// type_info objects, so no constructor here emits it: it is written out, one slot holding the
// deleting destructor, with no type information of its own before it.
extern "C" void* __zor_type_info_deleting_destructor(type_info* self, unsigned flags) {
  self->type_info::~type_info();  // not through the table: that is this function
  if (flags & 1) {
    operator delete(self);
  }
  return self;
}

__asm__(
    ".section .rdata,\"dr\"\n"
    ".p2align 3\n"
    "  .quad 0\n"
    ".globl \"??_7type_info@@6B@\"\n"
    "\"??_7type_info@@6B@\":\n"
    "  .quad __zor_type_info_deleting_destructor\n");
