#pragma once
// The definitions of the value containers live beside Kind, which needs them
// complete; this header is the place to include for them.
#include "quillet/kinds/kind.hpp"
