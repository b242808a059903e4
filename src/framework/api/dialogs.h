// The engine-neutral host of file and message dialogs.
#pragma once
