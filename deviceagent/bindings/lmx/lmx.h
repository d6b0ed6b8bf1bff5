// The data-binding runtime the generated schema classes are built on.
#pragma once

#include "bindings/lmx/error.h"
#include "bindings/lmx/validation.h"
#include "bindings/lmx/values.h"
#include "bindings/lmx/xml_reader.h"
#include "bindings/lmx/xml_writer.h"
