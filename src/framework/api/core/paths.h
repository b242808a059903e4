// Well-known folders by their page-side codes.
#pragma once
