// Placeholder: the time forms are being written.
#include "internal/pkg/core/time.hpp"
