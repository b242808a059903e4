// The engine-neutral host of global shortcuts.
#pragma once
