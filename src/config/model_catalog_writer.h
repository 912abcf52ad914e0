#pragma once

// Writes a model catalog as the value of a descriptor's modelCatalog key, with
// the descriptor's keys: fields in declaration order, providers and models by
// name, and every key that is omitted when empty left out.

#include "config/model_catalog.h"
#include "config/yaml_writer.h"

namespace krv::config {

// Emits the catalog as one block mapping (the caller has written the key).
// Decoding the result with DecodeModelCatalog gives back an equal catalog.
void WriteModelCatalog(YamlWriter& writer, const ModelCatalog& catalog);

}  // namespace krv::config
