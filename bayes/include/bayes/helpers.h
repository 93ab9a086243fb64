// Small stateless helpers of the spam filter, shared with other modules, one
// header per concept; this header gathers them for code that uses several.
// Results, errors and thread safety are stated in each gathered header.
#pragma once

#include "bayes/ansi_text.h"
#include "bayes/body_decoders.h"
#include "bayes/registry_access.h"
#include "bayes/text_fields.h"
#include "bayes/time_and_events.h"
#include "bayes/xml_document.h"
