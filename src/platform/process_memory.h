// Trimming the memory of this process and its descendants.
#pragma once
