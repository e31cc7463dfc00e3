// std::type_info as the Visual C++ runtime lays it out: a virtual table, then the undecorated
// name (filled on demand by vcruntime140.dll and freed through one list per module) and the
// decorated name the compiler writes. The compiler's type descriptors have this layout.
#pragma once

#include <vcruntime_exception.h>

#ifdef __cplusplus

extern "C" {
struct __std_type_info_data {
  char const* _UndecoratedName;
  char const _DecoratedName[1];
};

// The undecorated names this module asked for, freed when it goes (the start-up library).
struct __type_info_node;
extern __type_info_node __type_info_root_node;

_VCRTIMP int __cdecl __std_type_info_compare(__std_type_info_data const* left,
                                             __std_type_info_data const* right);
_VCRTIMP size_t __cdecl __std_type_info_hash(__std_type_info_data const* data);
_VCRTIMP char const* __cdecl __std_type_info_name(__std_type_info_data* data,
                                                  __type_info_node* root);
_VCRTIMP void __cdecl __std_type_info_destroy_list(__type_info_node* root);
}

extern "C++" {

class type_info {
 public:
  type_info(type_info const&) = delete;
  type_info& operator=(type_info const&) = delete;

  size_t hash_code() const noexcept { return __std_type_info_hash(&_Data); }
  bool operator==(type_info const& other) const noexcept {
    return __std_type_info_compare(&_Data, &other._Data) == 0;
  }
  bool operator!=(type_info const& other) const noexcept {
    return __std_type_info_compare(&_Data, &other._Data) != 0;
  }
  bool before(type_info const& other) const noexcept {
    return __std_type_info_compare(&_Data, &other._Data) < 0;
  }
  char const* name() const noexcept { return __std_type_info_name(&_Data, &__type_info_root_node); }
  char const* raw_name() const noexcept { return _Data._DecoratedName; }

  virtual ~type_info() noexcept;

 private:
  mutable __std_type_info_data _Data;
};

namespace std {
using ::type_info;

class bad_cast : public exception {
 public:
  bad_cast() noexcept : exception("bad cast", 1) {}
  static bad_cast __construct_from_string_literal(char const* message) noexcept {
    return bad_cast(message, 0);
  }

 private:
  bad_cast(char const* message, int) noexcept : exception(message, 1) {}
};

class bad_typeid : public exception {
 public:
  bad_typeid() noexcept : exception("bad typeid", 1) {}
  static bad_typeid __construct_from_string_literal(char const* message) noexcept {
    return bad_typeid(message, 0);
  }

 private:
  friend class __non_rtti_object;
  bad_typeid(char const* message, int) noexcept : exception(message, 1) {}
};

class __non_rtti_object : public bad_typeid {
 public:
  static __non_rtti_object __construct_from_string_literal(char const* message) noexcept {
    return __non_rtti_object(message, 0);
  }

 private:
  __non_rtti_object(char const* message, int) noexcept : bad_typeid(message, 0) {}
};
}  // namespace std

}  // extern "C++"

#endif  // __cplusplus
