// A list of favourite addresses (remote-display or web).
#pragma once

class FavList {
public:
    FavList() = default;
    virtual ~FavList() = default;
};
