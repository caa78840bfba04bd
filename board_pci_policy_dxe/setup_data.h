// The platform setup data this driver obeys; its layout is shared with the platform's producer.
#pragma once

#include "firmware/contract/board_setup_data.h"
