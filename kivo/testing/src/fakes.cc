// The fakes' headers compiled once in their library, so that a missing
// include or an override that no longer matches its interface fails here and
// not in whichever test includes them first.
#include "kivo/testing/account/fakes.h"

#include "kivo/testing/events/fakes.h"
#include "kivo/testing/folders/fakes.h"
#include "kivo/testing/item/fakes.h"
#include "kivo/testing/shares/fakes.h"
