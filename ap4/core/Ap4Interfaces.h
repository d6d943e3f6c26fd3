// Base interfaces shared by the objects of the MP4 layer.
#ifndef SUTURA_AP4_CORE_AP4_INTERFACES_H
#define SUTURA_AP4_CORE_AP4_INTERFACES_H

// An object whose lifetime is governed by a reference count: every holder
// calls Release once for the reference it was given or took with
// AddReference; the last Release destroys the object.
class AP4_Referenceable {
public:
    virtual ~AP4_Referenceable() {}
    virtual void AddReference() = 0;
    virtual void Release() = 0;
};

#endif
