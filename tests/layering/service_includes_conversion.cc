// Compiled by the test ServicesCannotIncludeConversion with the include
// directories of the services library: the include below must fail, since a
// service never calls into the conversion.
#include "conversion.h"
