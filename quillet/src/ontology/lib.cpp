// Lib is plain data; its header carries everything.
#include "quillet/ontology/lib.hpp"
