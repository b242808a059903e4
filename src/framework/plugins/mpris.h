// The media session on MPRIS.
#pragma once
