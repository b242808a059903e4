// Global shortcuts in the model.
#pragma once
