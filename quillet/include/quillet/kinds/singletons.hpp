#pragma once
// Marker, NA and Remove are defined beside Kind.
#include "quillet/kinds/kind.hpp"
