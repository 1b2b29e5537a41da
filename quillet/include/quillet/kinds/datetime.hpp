#pragma once
// Defined beside Kind.
#include "quillet/kinds/kind.hpp"
