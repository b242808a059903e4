// The files command.
#pragma once
