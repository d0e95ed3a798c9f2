// The one owner type for yyjson documents, read or built, in the library, the server,
// the command, the benchmarks and the tests: frees the document on every path. Only a
// target that links yyjson itself includes this header.
#ifndef TARVIK_SHARED_YYJSON_OWNER_H
#define TARVIK_SHARED_YYJSON_OWNER_H

#include <yyjson.h>

#include <memory>

namespace tarvik {

struct yyjson_free {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
  void operator()(yyjson_mut_doc *doc) const { yyjson_mut_doc_free(doc); }
};

// A parsed document (yyjson_read).
using yyjson_doc_owner = std::unique_ptr<yyjson_doc, yyjson_free>;
// A document being built (yyjson_mut_doc_new).
using yyjson_mut_doc_owner = std::unique_ptr<yyjson_mut_doc, yyjson_free>;

}  // namespace tarvik

#endif
