// The platform's JSON writer classes.
//
// Values, pairs, arrays and objects are built by Set and Add, each of which keeps a copy of
// what it is given, taken at the time of the call. Object members keep the order in which they
// were added. Texts are read as UTF-8.
//
// A Set or Add that cannot be completed (memory ran out), or that is given a failed object,
// leaves the object failed, and so is every object that a failed one is copied into: a
// document that missed a part is never written. A Set that succeeds starts the object afresh.
#pragma once

#include "system/ZORSystemExport.h"
#include "system/ZORUnicodeString.h"

class QEMSysJSONArray;
class QEMSysJSONObject;
class QEMSysJSONPair;

class ExportedByZORSystem QEMSysJSONBase {
 public:
  QEMSysJSONBase();
  QEMSysJSONBase(const QEMSysJSONBase& other);
  QEMSysJSONBase& operator=(const QEMSysJSONBase& other);
  virtual ~QEMSysJSONBase();

  // Writes the JSON text of what this holds into `out`. With `compact` true the text has no
  // whitespace; otherwise every nesting level is indented by `indent` ("" gives two blanks).
  // Returns 0, or -1 when this object is failed or the text could not be written (`out` is then
  // empty).
  long SaveAsJSON(ZORUnicodeString& out, bool compact, ZORUnicodeString indent) const;

 protected:
  struct Node;
  Node* _pNode;

  friend class QEMSysJSONValue;
  friend class QEMSysJSONPair;
  friend class QEMSysJSONArray;
  friend class QEMSysJSONObject;
};

class ExportedByZORSystem QEMSysJSONValue : public QEMSysJSONBase {
 public:
  QEMSysJSONValue();
  ~QEMSysJSONValue() override;

  // With `raw` false the value becomes the string `text` (null gives ""). With `raw` true,
  // `text` is JSON to embed as it is; text that does not parse is kept as a string.
  void Set(const char* text, bool raw);
  void Set(const QEMSysJSONArray& array);
  void Set(const QEMSysJSONObject& object);
};

class ExportedByZORSystem QEMSysJSONPair : public QEMSysJSONBase {
 public:
  QEMSysJSONPair();
  ~QEMSysJSONPair() override;

  // The pair becomes `key` with the string `text` (`raw` as for QEMSysJSONValue::Set).
  void Set(const char* key, const char* text, bool raw);
  // The pair becomes `key` with a copy of `value`.
  void Set(const char* key, const QEMSysJSONValue& value);
};

class ExportedByZORSystem QEMSysJSONArray : public QEMSysJSONBase {
 public:
  QEMSysJSONArray();
  ~QEMSysJSONArray() override;

  // Appends a copy of `value`.
  void Add(const QEMSysJSONValue& value);
};

class ExportedByZORSystem QEMSysJSONObject : public QEMSysJSONBase {
 public:
  QEMSysJSONObject();
  ~QEMSysJSONObject() override;

  // Appends a copy of `pair` as the last member. A key already present keeps its place and
  // takes the new value.
  void Add(const QEMSysJSONPair& pair);
  // Makes `pair` the object's only member.
  void Set(const QEMSysJSONPair& pair);
};

// A new NUL-terminated UTF-8 copy of `text`, allocated with malloc for the caller to release
// with free, or null when it cannot be made.
ExportedByZORSystem char* QEMSysStrToUTF8(const ZORUnicodeString& text);
